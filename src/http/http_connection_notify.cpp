#include "http/http_connection_notify.hpp"

#include "http/client_name.hpp"
#include "http/http_server.hpp"
#include "net/tcp_stream.hpp"
#include "runtime/prefetch.hpp"

namespace troupe::http {

using net::ByteSequence;

HttpConnectionNotify::HttpConnectionNotify(std::shared_ptr<const HandlerFactory> handlerFactory,
                                           std::shared_ptr<RequestLogger> logger, bool nameLookup,
                                           std::shared_ptr<HttpServer> server)
    : handlerFactory_(std::move(handlerFactory)),
      logger_(std::move(logger)),
      nameLookup_(nameLookup),
      server_(std::move(server)) {}

// With many connections on a worker, this one's state has left the cache since its last request:
// the parse reads this object (with the parser and buffer in it), and the head goes to the
// session straight after, in the same worker's turns.
void HttpConnectionNotify::prefetch() const {
  runtime::prefetch(this, sizeof *this);
  if (session_) runtime::prefetch(session_.get(), sizeof(HttpSession));
}

void HttpConnectionNotify::accepted(net::TcpStream& stream) {
  std::shared_ptr<net::TcpStream> connection = stream.shared_from_this();
  // The session shares the stream's worker, so a connection's actors never cross threads.
  session_ = std::make_shared<HttpSession>(stream.executor());
  // The session starts at once under the peer's numeric address ("-" when it has none): a
  // reverse lookup may take seconds, and it runs on the resolver's own thread so no other
  // connection on this worker waits for it. It is set up here, in this turn, before the server
  // (whose stop may follow at once) or the lookup knows of it.
  net::SocketAddress peer = stream.peerAddress();
  session_->create(handlerFactory_, logger_, connection, numericClientName(peer));
  server_->registerConnection(connection, session_);
  parser_.emplace(session_, session_->ref(), handlerFactory_->requestRules());
  if (nameLookup_) lookUpClientName(stream, peer, session_);
}

bool HttpConnectionNotify::received(net::TcpStream& stream, ByteSequence data, std::size_t) {
  if (ended_ || !parser_) return true;
  buffer_.append(std::move(data));
  ParserState before = parser_->state();
  std::uint64_t headsBefore = parser_->headsParsed();
  ParseResult result = parser_->parse(buffer_);
  // A malformed request, or the end of the request that closes the connection: nothing after
  // it is parsed, and the requests before it are still answered.
  if (result == ParseResult::SyntaxFailure || parser_->state() == ParserState::Done) {
    endRequests(stream);
    return true;
  }
  if (stream.timeout() != net::TcpStream::Clock::duration::zero()) {
    trackHead(stream, before, headsBefore);
  }
  return true;
}

// Runs in the stream's turn, at the decision to take no further request: the stream discards
// what still arrives instead of handing it here, and the session closes once it has answered
// what it has.
void HttpConnectionNotify::endRequests(net::TcpStream& stream) {
  ended_ = true;
  buffer_.clear();
  stream.endInput();
  if (session_) session_->endRequests();
}

// Runs after each parse. A head is in progress from the first byte received after the last
// request ended (blank lines before a request line count: they are how it begins) until the
// parser has taken the whole head. Its deadline is set once, at that first byte.
void HttpConnectionNotify::trackHead(net::TcpStream& stream, ParserState before,
                                     std::uint64_t headsBefore) {
  auto inBody = [](ParserState s) {
    return s == ParserState::ContentBody || s == ParserState::ChunkSize ||
           s == ParserState::ChunkData || s == ParserState::ChunkEnd ||
           s == ParserState::Trailers;
  };
  ParserState state = parser_->state();
  // A body is bound to a pace of its own once it has taken longer than the timeout.
  if (inBody(state) != bodyStarted_) {
    bodyStarted_ = inBody(state);
    stream.setBodyInProgress(bodyStarted_);
  }
  bool requestEnded = parser_->headsParsed() != headsBefore || inBody(before);
  // A body in progress is bounded by its pace rather than a time for the whole.
  bool atBoundary = state == ParserState::RequestLine && buffer_.empty() && requestEnded;
  if (inBody(state) || atBoundary || state == ParserState::Failed) {
    if (headStarted_) stream.setReceiveDeadline(std::nullopt);
    headStarted_ = false;
    return;
  }
  // Bytes behind a request that ended in this parse begin the next head now.
  if (headStarted_ && !requestEnded) return;
  headStarted_ = true;
  stream.setReceiveDeadline(net::TcpStream::Clock::now() + stream.timeout());
}

void HttpConnectionNotify::closed(net::TcpStream& stream) {
  server_->unregisterConnection(&stream);
  // The session has at most one response handed over, so the cancel needs no request to name
  // it; none is built for every connection that closes.
  if (session_) session_->cancel(nullptr);
  // The stream, this notify and the session refer to one another; letting go here is what
  // frees them once their last messages have run.
  parser_.reset();
  session_.reset();
  buffer_.clear();
}

void HttpConnectionNotify::throttled(net::TcpStream&) {
  if (session_) session_->throttled();
}

void HttpConnectionNotify::unthrottled(net::TcpStream&) {
  if (session_) session_->unthrottled();
}

// Requests received before the end of the stream are still answered (a client may shut down
// only its sending direction and wait for them); a head left incomplete is dropped.
bool HttpConnectionNotify::peerEnded(net::TcpStream&) {
  ended_ = true;
  buffer_.clear();
  if (session_) session_->endRequests();
  return true;
}

}  // namespace troupe::http
