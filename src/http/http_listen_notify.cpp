#include "http/http_listen_notify.hpp"

#include "http/http_connection_notify.hpp"
#include "http/http_server.hpp"
#include "net/tcp_acceptor.hpp"
#include "net/tls_connection_notify.hpp"

namespace troupe::http {

void HttpListenNotify::notListening(net::TcpAcceptor& acceptor) {
  server_->listenerFailed(acceptor.listenError());
}

void HttpListenNotify::listening(net::TcpAcceptor& acceptor) {
  server_->listenerOpened(acceptor.localAddress());
}

std::unique_ptr<net::ConnectionNotify> HttpListenNotify::connected(net::TcpAcceptor&) {
  auto notify =
      std::make_unique<HttpConnectionNotify>(handlerFactory_, logger_, nameLookup_, server_);
  if (!tlsContext_) return notify;
  // A connection whose session cannot be made is closed unserved: a TLS listener never answers
  // in the clear.
  return std::make_unique<net::TlsConnectionNotify>(tlsContext_, std::move(notify));
}

void HttpListenNotify::closed(net::TcpAcceptor&) { server_->listenerClosed(); }

}  // namespace troupe::http
