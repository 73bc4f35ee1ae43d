#include "http/http_session.hpp"

#include "http/response_serialisation.hpp"

namespace troupe::http {

using net::ByteSequence;

// Forwards to the session while it exists; holds it only weakly.
class HttpSession::Link final : public SessionRef {
 public:
  explicit Link(std::weak_ptr<HttpSession> session) : session_(std::move(session)) {}
  void respond(std::shared_ptr<const HttpMessage> response) override {
    if (auto s = session_.lock()) s->respond(std::move(response));
  }
  void write(ByteSequence data) override {
    if (auto s = session_.lock()) s->write(std::move(data));
  }
  void finish() override {
    if (auto s = session_.lock()) s->finish();
  }
  void continueBody() override {
    if (auto s = session_.lock()) s->continueBody();
  }
  void abandon() override {
    if (auto s = session_.lock()) s->abandon();
  }

 private:
  std::weak_ptr<HttpSession> session_;
};

void HttpSession::deliver(std::shared_ptr<const HttpMessage> request) {
  post(&HttpSession::onDeliver, std::move(request));
}
void HttpSession::bodyChunk(ByteSequence data) {
  post(&HttpSession::onBodyChunk, std::move(data));
}
void HttpSession::bodyEnd() {
  post(&HttpSession::onBodyEnd);
}
void HttpSession::respond(std::shared_ptr<const HttpMessage> response) {
  post(&HttpSession::onRespond, std::move(response));
}
void HttpSession::write(ByteSequence data) {
  post(&HttpSession::onWrite, std::move(data));
}
void HttpSession::finish() {
  post(&HttpSession::onFinish);
}
void HttpSession::abandon() {
  post(&HttpSession::onAbandon);
}
void HttpSession::continueBody() {
  post(&HttpSession::onContinueBody);
}
void HttpSession::cancel(std::shared_ptr<const HttpMessage> request) {
  post(&HttpSession::onCancel, std::move(request));
}
void HttpSession::throttled() {
  post(&HttpSession::onThrottled);
}
void HttpSession::unthrottled() {
  post(&HttpSession::onUnthrottled);
}
void HttpSession::endRequests() {
  post(&HttpSession::onEndRequests);
}
void HttpSession::setClientName(std::string name) {
  post(&HttpSession::onSetClientName, std::move(name));
}
void HttpSession::serverStopping() {
  post(&HttpSession::onServerStopping);
}

std::shared_ptr<SessionRef> HttpSession::ref() {
  if (!ref_) ref_ = std::make_shared<Link>(weak_from_this());
  return ref_;
}

// Synchronous, and before anyone else holds the session: no message to it can come first, so
// a stop or a client name sent the moment the session is known always finds it set up.
void HttpSession::create(std::shared_ptr<const HandlerFactory> handlerFactory,
                         std::shared_ptr<RequestLogger> logger,
                         std::shared_ptr<net::Connection> connection, std::string clientName) {
  logger_ = std::move(logger);
  connection_ = std::move(connection);
  clientName_ = std::move(clientName);
  rules_ = handlerFactory->requestRules();
  handlerFactory_ = std::move(handlerFactory);
}

void HttpSession::onDeliver(std::shared_ptr<const HttpMessage> request) {
  // Once the connection is to end, a request that still arrives is neither handled nor
  // printed: it came after the decision, and its answer could not be sent.
  if (closed_) return;
  // A refusal that comes while a body is arriving is that body's failure, and takes the place
  // of its request, even behind a request that closes the connection.
  bool replacesBody = request->refusal && openBody_;
  if (ending_ && !replacesBody) return;
  if (replacesBody) dropOpenBody();
  // Nothing behind a request that closes the connection is taken.
  bool keepAlive = keepsAlive(*request, rules_);
  if (!keepAlive) ending_ = true;
  if (request->bodyFollows) openBody_ = request;
  if (!active_ && pending_.empty()) {
    activate(std::move(request), keepAlive);
    return;
  }
  pending_.push_back(std::move(request));
  // Reading pauses while three or more requests wait; a respond that finds fewer resumes it.
  if (pending_.size() >= muteAt) connection_->mute();
}

// Makes `request` the active one and hands it to the handler; `keepAlive` is what keepsAlive
// says of it.
void HttpSession::activate(std::shared_ptr<const HttpMessage> request, bool keepAlive) {
  active_ = std::move(request);
  keepAlive_ = keepAlive;
  headOnly_ = active_->method == "HEAD";
  bodyBytes_ = 0;
  // Each exchange has a handler of its own, so nothing of one answer's state outlives it.
  handler_ = handlerFactory_->makeHandler(ref());
  if (throttled_) handler_->throttled();
  handler_->handleRequest(active_);
}

// A request's body is not counted: the logged size is what the answer sent.
void HttpSession::onBodyChunk(ByteSequence data) {
  if (handler_) handler_->requestChunk(std::move(data));
}

void HttpSession::onBodyEnd() {
  openBody_ = nullptr;
  if (handler_) handler_->requestEnd();
  if (deferred_ && !closed_) writeResponse(std::move(deferred_));
}

void HttpSession::onRespond(std::shared_ptr<const HttpMessage> response) {
  if (closed_) {
    // The connection went while the handler was answering: nothing of this response can be
    // sent, so its body is never produced, and the handler lets go of what it opened for it.
    if (handler_) handler_->cancelled();
    return;
  }
  if (voided_) {
    // The answer to a request whose body failed: never sent, and its exchange is over.
    voided_ = false;
    if (handler_) handler_->cancelled();
    handler_.reset();
    active_ = nullptr;
    takeNext();
    return;
  }
  if (openBody_ && openBody_ == active_) {
    deferred_ = std::move(response);
    return;
  }
  writeResponse(std::move(response));
}

// The request whose body was arriving will not get the rest of it (the body failed, the peer
// ended its stream, or the server stops taking input): it is dropped, unanswered and unlogged.
// The caller moves on to what comes next.
void HttpSession::dropOpenBody() {
  auto request = std::move(openBody_);
  if (request != active_) {
    // It is the latest request, so the last one waiting.
    if (!pending_.empty() && pending_.back() == request) pending_.pop_back();
    return;
  }
  if (!deferred_) {
    voided_ = true;
    return;
  }
  deferred_ = nullptr;
  if (handler_) handler_->cancelled();
  handler_.reset();
  active_ = nullptr;
}

void HttpSession::writeResponse(std::shared_ptr<const HttpMessage> response) {
  sent_ = response;
  responseBytes_ = 0;
  bodyStarted_ = false;
  // With further requests already waiting, their answers follow this one at once: the connection
  // holds the sends until the last of them, so they share sends rather than take one each.
  if (!pending_.empty() && !holding_) {
    holding_ = true;
    connection_->holdSends();
  }
  HeadOptions options;
  options.closing = !keepAlive_;
  options.headOnly = headOnly_;
  ResponseSerialisation::writeHead(*response, *connection_, keepAlive_ && response->status < 300,
                                   options);
  // A HEAD exchange ends with its head: the body is never produced, the file never read.
  if (headOnly_ || !response->hasBody() || response->transferMode == TransferMode::Buffered ||
      !handler_) {
    finish();
  } else {
    bodyStarted_ = true;
    handler_->needBody();
  }
  // Resuming while the queue is still long would let a peer that pipelines without reading the
  // answers pile up requests without bound: each hand-over of held bytes can carry hundreds.
  if (pending_.size() < muteAt) connection_->unmute();
}

void HttpSession::onWrite(ByteSequence data) {
  responseBytes_ += data.size();
  TransferMode mode = sent_ ? sent_->transferMode : TransferMode::Streamed;
  bodyBytes_ += ResponseSerialisation::writeBodyPiece(mode, std::move(data), *connection_);
}

void HttpSession::onContinueBody() {
  if (sent_ && handler_) handler_->needBody();
}

void HttpSession::onFinish() {
  if (sent_ && bodyStarted_) {
    bodyBytes_ += ResponseSerialisation::writeBodyEnd(sent_->transferMode, *connection_);
  }
  if (active_ && sent_) logger_->log(clientName_, bodyBytes_, active_, sent_);
  // A streamed body that ended before its declared length leaves the client waiting for bytes
  // that never come: the connection cannot be reused.
  if (sent_ && !headOnly_ && sent_->transferMode == TransferMode::Streamed &&
      responseBytes_ < sent_->bodySize) {
    keepAlive_ = false;
  }
  active_ = nullptr;
  sent_ = nullptr;
  bodyStarted_ = false;
  handler_.reset();
  if (!keepAlive_) {
    disposeConnection();
    return;
  }
  takeNext();
}

// Between exchanges: the next request waiting, or the close once none is owed.
void HttpSession::takeNext() {
  if (closed_) return;
  // Requests that arrived during the exchange are answered in arrival order, also once the
  // connection is to end: they came before that was decided. While the connection is throttled
  // the next one waits for unthrottled: a peer that sends requests without reading the answers
  // cannot make this end pile up responses for it.
  if (!pending_.empty() && !throttled_) {
    activateNext();
    return;
  }
  releaseSends();
  if (pending_.empty() && ending_) disposeConnection();
}

void HttpSession::onAbandon() {
  // No end of the body is written and the connection goes: a chunked body would otherwise look
  // whole to the peer.
  bodyStarted_ = false;
  keepAlive_ = false;
  onFinish();
}

void HttpSession::releaseSends() {
  if (!holding_) return;
  holding_ = false;
  connection_->sendHeld();
}

void HttpSession::activateNext() {
  auto next = std::move(pending_.front());
  pending_.pop_front();
  bool keepAlive = keepsAlive(*next, rules_);
  activate(std::move(next), keepAlive);
}

void HttpSession::disposeConnection() {
  releaseSends();
  connection_->dispose();
  pending_.clear();
}

void HttpSession::onCancel(std::shared_ptr<const HttpMessage>) {
  closed_ = true;
  pending_.clear();
  if (deferred_) {
    deferred_ = nullptr;
    if (handler_) handler_->cancelled();
  }
  if (!sent_) return;
  finish();
  if (handler_) handler_->cancelled();
}

void HttpSession::onThrottled() {
  throttled_ = true;
  if (handler_) handler_->throttled();
}

void HttpSession::onUnthrottled() {
  throttled_ = false;
  if (handler_) handler_->unthrottled();
  if (!active_ && !pending_.empty() && !closed_) activateNext();
}

void HttpSession::onEndRequests() {
  ending_ = true;
  if (openBody_ && !closed_) dropOpenBody();
  if (!active_ && pending_.empty() && connection_ && !closed_) disposeConnection();
}

void HttpSession::onSetClientName(std::string name) {
  clientName_ = std::move(name);
}

void HttpSession::onServerStopping() {
  ending_ = true;
  if (!connection_ || closed_) return;
  // The connection takes no more input from here on: a head still arriving is dropped unread,
  // and its path never printed.
  connection_->serverStopping();
  if (openBody_) dropOpenBody();
  if (!active_ && pending_.empty()) disposeConnection();
}

}  // namespace troupe::http
