#include "http/http2_connection_notify.hpp"

#include "http/client_name.hpp"
#include "http/http_server.hpp"
#include "net/tcp_stream.hpp"

namespace troupe::http {

Http2ConnectionNotify::Http2ConnectionNotify(std::shared_ptr<const HandlerFactory> handlerFactory,
                                             std::shared_ptr<RequestLogger> logger,
                                             bool nameLookup, std::shared_ptr<HttpServer> server)
    : handlerFactory_(std::move(handlerFactory)),
      logger_(std::move(logger)),
      nameLookup_(nameLookup),
      server_(std::move(server)) {}

void Http2ConnectionNotify::accepted(net::TcpStream& stream) {
  std::shared_ptr<net::TcpStream> connection = stream.shared_from_this();
  // As over HTTP/1.1: the session shares the stream's worker and starts under the peer's
  // numeric address, set up before the server or the lookup knows of it.
  session_ = std::make_shared<Http2Session>(stream.executor());
  net::SocketAddress peer = stream.peerAddress();
  session_->create(handlerFactory_, logger_, connection, numericClientName(peer),
                   stream.timeout());
  server_->registerConnection(connection, session_);
  if (nameLookup_) lookUpClientName(stream, peer, session_);
}

bool Http2ConnectionNotify::received(net::TcpStream&, net::ByteSequence data, std::size_t) {
  if (session_) session_->received(std::move(data));
  return true;
}

void Http2ConnectionNotify::closed(net::TcpStream& stream) {
  server_->unregisterConnection(&stream);
  if (session_) session_->cancel();
  // The stream, this notify and the session refer to one another; letting go here frees them.
  session_.reset();
}

void Http2ConnectionNotify::throttled(net::TcpStream&) {
  if (session_) session_->throttled();
}

void Http2ConnectionNotify::unthrottled(net::TcpStream&) {
  if (session_) session_->unthrottled();
}

// Streams already open still get their answers; the session closes once they have.
bool Http2ConnectionNotify::peerEnded(net::TcpStream&) {
  if (session_) session_->peerEnded();
  return true;
}

}  // namespace troupe::http
