#include "http/http_connection_notify.hpp"

#include "http/http_server.hpp"
#include "net/socket_ops.hpp"
#include "net/tcp_stream.hpp"

namespace troupe::http {

HttpConnectionNotify::HttpConnectionNotify(std::shared_ptr<const HandlerFactory> handlerFactory,
                                           std::shared_ptr<RequestLogger> logger, bool nameLookup,
                                           std::shared_ptr<HttpServer> server)
    : handlerFactory_(std::move(handlerFactory)),
      logger_(std::move(logger)),
      nameLookup_(nameLookup),
      server_(std::move(server)) {}

void HttpConnectionNotify::accepted(net::TcpStream& stream) {
  std::shared_ptr<net::TcpStream> connection = stream.shared_from_this();
  // The session shares the stream's worker, so a connection's actors never cross threads.
  session_ = std::make_shared<HttpSession>(stream.executor());
  // The session starts at once under "-": a reverse lookup may take seconds, and it runs on the
  // resolver's own thread so no other connection on this worker waits for it. It is set up here,
  // in this turn, before the server (whose stop may follow at once) or the lookup knows of it.
  session_->create(handlerFactory_, logger_, connection, "-");
  server_->registerConnection(connection, session_);
  parser_.emplace(session_, session_->ref());
  if (!nameLookup_) return;
  std::weak_ptr<HttpSession> session = session_;
  net::lookUpHostName(stream.executor(), stream.peerAddress(),
                      [session](std::optional<std::string> name) {
                        auto s = session.lock();
                        if (s && name) s->setClientName(std::move(*name));
                      });
}

bool HttpConnectionNotify::received(net::TcpStream& stream, ByteSequence data, std::size_t) {
  buffer_.append(std::move(data));
  if (!parser_) return true;
  ParserState before = parser_->state();
  std::uint64_t headsBefore = parser_->headsParsed();
  if (parser_->parse(buffer_) == ParseResult::SyntaxFailure) {
    stream.close();
    // The stream takes no more writes now, so an exchange still in progress can only be
    // produced for nothing: a large file would be read whole, into the void. It ends here.
    if (session_) session_->cancel(HttpMessage::request("GET", Url{}));
  }
  if (stream.timeout() != net::TcpStream::Clock::duration::zero()) {
    trackHead(stream, before, headsBefore);
  }
  return true;
}

// Runs after each parse. A head is in progress from the first byte received after the last
// request ended (blank lines before a request line count: they are how it begins) until the
// parser has taken the whole head. Its deadline is set once, at that first byte.
void HttpConnectionNotify::trackHead(net::TcpStream& stream, ParserState before,
                                     std::uint64_t headsBefore) {
  auto inBody = [](ParserState s) {
    return s == ParserState::ContentBody || s == ParserState::ChunkSize ||
           s == ParserState::ChunkData || s == ParserState::ChunkEnd;
  };
  ParserState state = parser_->state();
  bool requestEnded = parser_->headsParsed() != headsBefore || inBody(before);
  // A body in progress is bounded by the stream's idle rule (the time since bytes last came);
  // after a syntax failure the connection is closing.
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
  server_->unregisterConnection(stream.shared_from_this());
  if (session_) session_->cancel(HttpMessage::request("GET", Url{}));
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

bool HttpConnectionNotify::peerEnded(net::TcpStream&) {
  if (session_) session_->peerEnded();
  return true;
}

}  // namespace troupe::http
