#pragma once

#include "net/byte_sequence.hpp"

#include <memory>

namespace troupe::http {

class HttpMessage;

/// A send-only reference to the session that answers one connection. Handlers and response
/// records use it to hand back a response and its body; every call is an asynchronous message.
class SessionRef {
 public:
  virtual ~SessionRef() = default;

  /// Hands over the response to the active request; the record is read-only from here on.
  virtual void respond(std::shared_ptr<const HttpMessage> response) = 0;

  /// One piece of the body of the handed-over response, forwarded to the connection in order.
  virtual void write(net::ByteSequence data) = 0;

  /// Ends the exchange of the handed-over response.
  virtual void finish() = 0;

  /// Ends the exchange of the handed-over response short of its body's end, which cannot be
  /// produced: the connection closes after what was written, so the peer sees the body cut off.
  virtual void abandon() = 0;

  /// Asks the session to call its handler's needBody again in a later turn, so a body can be
  /// produced a window at a time, behind whatever the session already has queued.
  virtual void continueBody() = 0;
};

}  // namespace troupe::http
