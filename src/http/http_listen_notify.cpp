#include "http/http_listen_notify.hpp"

#include "http/http2_connection_notify.hpp"
#include "http/http_connection_notify.hpp"
#include "http/http_server.hpp"
#include "http/protocol_choice_notify.hpp"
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
  if (!http2_) {
    auto notify =
        std::make_unique<HttpConnectionNotify>(handlerFactory_, logger_, nameLookup_, server_);
    if (!tlsContext_) return notify;
    // A connection whose session cannot be made is closed unserved: a TLS listener never
    // answers in the clear.
    return std::make_unique<net::TlsConnectionNotify>(tlsContext_, std::move(notify));
  }
  // The notify of the protocol the connection turns out to speak is made once that is known.
  auto make = [factory = handlerFactory_, logger = logger_, lookup = nameLookup_,
               server = server_](bool http2) -> std::unique_ptr<net::ConnectionNotify> {
    if (http2) return std::make_unique<Http2ConnectionNotify>(factory, logger, lookup, server);
    return std::make_unique<HttpConnectionNotify>(factory, logger, lookup, server);
  };
  if (!tlsContext_) return std::make_unique<ProtocolChoiceNotify>(std::move(make));
  return std::make_unique<net::TlsConnectionNotify>(
      tlsContext_, make(false),
      [make](std::string_view protocol) -> std::unique_ptr<net::ConnectionNotify> {
        if (protocol == "h2") return make(true);
        return nullptr;
      });
}

void HttpListenNotify::closed(net::TcpAcceptor&) { server_->listenerClosed(); }

}  // namespace troupe::http
