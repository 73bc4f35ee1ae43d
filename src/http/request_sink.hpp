#pragma once

#include <memory>

#include "net/byte_sequence.hpp"

namespace troupe::http {

class HttpMessage;

/// Where a connection's request parser hands what it parsed: the session of that connection.
/// For one request the calls come in the order deliver, then bodyChunk zero or more times, then
/// bodyEnd (only when the request has a body). Called in the connection actor's turn; an
/// implementation that is an actor posts each call to itself and returns.
class RequestSink {
 public:
  virtual ~RequestSink() = default;

  /// A request whose header block is complete; the record is read-only from here on.
  virtual void deliver(std::shared_ptr<const HttpMessage> request) = 0;
  /// One non-empty piece of the delivered request's body.
  virtual void bodyChunk(net::ByteSequence data) = 0;
  /// The delivered request's body is complete.
  virtual void bodyEnd() = 0;
};

}  // namespace troupe::http
