#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/connection_session.hpp"
#include "http/http_message.hpp"
#include "http/request_handler.hpp"
#include "http/request_sink.hpp"
#include "http/session_ref.hpp"
#include "net/byte_sequence.hpp"
#include "net/connection.hpp"
#include "runtime/fifo.hpp"
#include "runtime/runtime.hpp"

namespace troupe::http {

/// The actor that conducts one HTTP/1.x connection's exchanges: it hands requests one at a time
/// to a handler made for each, writes each response onto the connection in HTTP/1 framing,
/// forwards later body pieces in order, and keeps or closes the connection after each exchange.
/// Every public operation is a message.
class HttpSession : public runtime::Actor<HttpSession>,
                    public RequestSink,
                    public ConnectionSession {
 public:
  /// Requests waiting behind the active one at which the connection's reading is suspended.
  static constexpr std::size_t muteAt = 3;

  explicit HttpSession(runtime::Executor executor) : Actor(std::move(executor)) {}

  /// Sets the session up; a handler is made for each exchange. Synchronous: called once, on the session's own
  /// worker, right after the session is made and before it is handed to anyone.
  void create(std::shared_ptr<const HandlerFactory> handlerFactory,
              std::shared_ptr<RequestLogger> logger, std::shared_ptr<net::Connection> connection,
              std::string clientName);
  /// A request whose header block is complete.
  void deliver(std::shared_ptr<const HttpMessage> request) override;
  /// A piece of the body of the latest delivered request.
  void bodyChunk(net::ByteSequence data) override;
  /// The end of the body of the latest delivered request.
  void bodyEnd() override;
  /// The handler's response to the active request.
  void respond(std::shared_ptr<const HttpMessage> response);
  /// A piece of the handed-over response's body.
  void write(net::ByteSequence data);
  /// The end of the handed-over response.
  void finish();
  /// The handed-over response ends without the rest of its body: finished, then closed.
  void abandon();
  /// Calls the handler's needBody again, behind what is queued.
  void continueBody();
  /// The connection closed: a response handed over and not yet finished is finished now and its
  /// handler told it was cancelled. `request` names the exchange cancelled, and may be null: a
  /// session has at most one response handed over at a time, so it is always that one and is
  /// not looked at.
  void cancel(std::shared_ptr<const HttpMessage> request);
  /// The connection has too many sends in flight.
  void throttled();
  /// The connection's send backlog has drained.
  void unthrottled();
  /// No further request comes (the peer ended its stream, or its input was refused): answer
  /// those already received, in order, then close. A request whose body had not ended is not
  /// received: it is dropped unanswered.
  void endRequests();
  /// The client's name, once a lookup has found it.
  void setClientName(std::string name);
  /// The server is stopping: take no further request, answer those already received, then
  /// close.
  void serverStopping() override;

  /// The reference given to each handler and to response records. It does not keep the session
  /// alive, so a handler holding it forms no cycle with the session that owns the handler.
  std::shared_ptr<SessionRef> ref();

 private:
  class Link;

  void onDeliver(std::shared_ptr<const HttpMessage> request);
  void onBodyChunk(net::ByteSequence data);
  void onBodyEnd();
  void onRespond(std::shared_ptr<const HttpMessage> response);
  void onWrite(net::ByteSequence data);
  void onFinish();
  void onAbandon();
  void onContinueBody();
  void onCancel(std::shared_ptr<const HttpMessage> request);
  void onThrottled();
  void onUnthrottled();
  void onEndRequests();
  void onSetClientName(std::string name);
  void onServerStopping();

  void activate(std::shared_ptr<const HttpMessage> request, bool keepAlive);
  void activateNext();
  void takeNext();
  void writeResponse(std::shared_ptr<const HttpMessage> response);
  void dropOpenBody();
  void disposeConnection();
  void releaseSends();

  std::shared_ptr<const HandlerFactory> handlerFactory_;
  std::unique_ptr<RequestHandler> handler_;  // the active exchange's, made when it begins
  std::shared_ptr<RequestLogger> logger_;
  std::shared_ptr<net::Connection> connection_;
  std::string clientName_;
  runtime::Fifo<std::shared_ptr<const HttpMessage>> pending_;
  std::shared_ptr<const HttpMessage> active_;
  std::shared_ptr<const HttpMessage> sent_;
  // The latest request, while its body is still arriving: it is answered only once that body
  // has ended, as a body that fails makes the request one never to answer.
  std::shared_ptr<const HttpMessage> openBody_;
  std::shared_ptr<const HttpMessage> deferred_;  // the answer to openBody_, held until its end
  bool voided_ = false;  // the active request's body failed: its answer, when it comes, is dropped
  RequestRules rules_ = RequestRules::Tolerant;
  bool keepAlive_ = true;
  std::uint64_t bodyBytes_ = 0;
  std::uint64_t responseBytes_ = 0;  // body bytes written for sent_, to catch a short body
  bool headOnly_ = false;            // the active exchange answers a HEAD request
  bool bodyStarted_ = false;         // the handler was asked for sent_'s later body
  bool ending_ = false;     // no further request is taken; those received are still answered
  bool throttled_ = false;  // the connection has too many sends in flight
  bool holding_ = false;    // the connection was asked to hold sends for the next answers
  bool closed_ = false;     // the connection is gone or going: nothing more is dispatched
  std::shared_ptr<SessionRef> ref_;
};

}  // namespace troupe::http
