#pragma once

#include "http/request_handler.hpp"
#include "net/listen_notify.hpp"
#include "net/tls_context.hpp"

#include <memory>

namespace troupe::http {

class HttpServer;

/// The HTTP side of the listening socket: reports to the server and makes the notify of every
/// accepted connection, wrapped in TLS when it has a context. With `http2`, a connection may
/// speak HTTP/2: by ALPN over TLS, by its preface when plain. Making a notify only reads what
/// this holds (and copies its shared pointers), so the workers that accept may do it at once.
class HttpListenNotify final : public net::ListenNotify {
 public:
  HttpListenNotify(std::shared_ptr<HttpServer> server,
                   std::shared_ptr<const net::TlsContext> tlsContext,
                   std::shared_ptr<const HandlerFactory> handlerFactory,
                   std::shared_ptr<RequestLogger> logger, bool nameLookup, bool http2 = false)
      : server_(std::move(server)),
        tlsContext_(std::move(tlsContext)),
        handlerFactory_(std::move(handlerFactory)),
        logger_(std::move(logger)),
        nameLookup_(nameLookup),
        http2_(http2) {}

  void notListening(net::TcpAcceptor& acceptor) override;
  void listening(net::TcpAcceptor& acceptor) override;
  std::unique_ptr<net::ConnectionNotify> connected(net::TcpAcceptor& acceptor) override;
  void closed(net::TcpAcceptor& acceptor) override;

 private:
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<const net::TlsContext> tlsContext_;  // null: connections are plain
  std::shared_ptr<const HandlerFactory> handlerFactory_;
  std::shared_ptr<RequestLogger> logger_;
  bool nameLookup_;
  bool http2_;
};

}  // namespace troupe::http
