#pragma once

#include "http/http_message.hpp"
#include "http/request_rules.hpp"
#include "http/session_ref.hpp"
#include "net/byte_sequence.hpp"
#include "runtime/message_pool.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace troupe::http {

/// Answers one exchange: one request and its response. Made for the exchange by the session
/// that conducts it (over HTTP/1.x or as one HTTP/2 stream), and every operation runs
/// synchronously in that session's turn. One is made for every exchange, so its memory comes
/// from the worker's pool.
class RequestHandler : public runtime::PoolAllocated {
 public:
  virtual ~RequestHandler() = default;

  /// The connection's send backlog drained after throttled.
  virtual void unthrottled() = 0;
  /// The active request's body has ended.
  virtual void requestEnd() = 0;
  /// The connection closed before the handed-over response finished.
  virtual void cancelled() = 0;
  /// The connection has too many sends in flight.
  virtual void throttled() = 0;
  /// The head of a later body was written (or the session was asked to continue): produce body.
  virtual void needBody() = 0;
  /// A piece of the active request's body.
  virtual void requestChunk(net::ByteSequence data) = 0;
  /// The exchange's request (called once, first); answer it with the session's respond.
  virtual void handleRequest(std::shared_ptr<const HttpMessage> request) = 0;
};

/// Makes one handler per exchange. Immutable and shared by every session, on any worker. A
/// handler lives no longer than its factory, which the session that owns it holds until the
/// handler is gone; what the factory holds, its handlers may use without holding it too.
class HandlerFactory {
 public:
  virtual ~HandlerFactory() = default;

  /// A new handler whose answer goes through `session`, the reference of that one exchange.
  virtual std::unique_ptr<RequestHandler> makeHandler(
      std::shared_ptr<SessionRef> session) const = 0;

  /// How the requests its handlers answer are read: a handler that can answer refusals (a
  /// request record with a refusal) may ask for strict rules.
  virtual RequestRules requestRules() const { return RequestRules::Tolerant; }
};

/// Receives every finished exchange.
class RequestLogger {
 public:
  virtual ~RequestLogger() = default;

  /// One finished exchange: who asked, how many body bytes moved, the request and the response.
  virtual void log(const std::string& clientName, std::uint64_t bodyBytes,
                   const std::shared_ptr<const HttpMessage>& request,
                   const std::shared_ptr<const HttpMessage>& response) = 0;

  /// Whether `clientName` is to be the client's host name, which costs a reverse lookup of
  /// every connection's address; otherwise it is the numeric address.
  virtual bool wantsHostNames() const { return false; }
};

}  // namespace troupe::http
