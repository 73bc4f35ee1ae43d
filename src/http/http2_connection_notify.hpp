#pragma once

#include <memory>

#include "http/http2_session.hpp"
#include "http/request_handler.hpp"
#include "net/connection_notify.hpp"

namespace troupe::http {

class HttpServer;

/// The HTTP/2 side of one connection, called in its TcpStream's turns: it registers the
/// connection, makes its Http2Session, hands it every received block, and tells the server and
/// the session when the connection ends. The session does the rest in its own turns.
class Http2ConnectionNotify final : public net::ConnectionNotify {
 public:
  /// `nameLookup`: look up the client's host name (off the worker threads) for the logger.
  Http2ConnectionNotify(std::shared_ptr<const HandlerFactory> handlerFactory,
                        std::shared_ptr<RequestLogger> logger, bool nameLookup,
                        std::shared_ptr<HttpServer> server);

  void accepted(net::TcpStream& stream) override;
  void unthrottled(net::TcpStream& stream) override;
  bool received(net::TcpStream& stream, net::ByteSequence data, std::size_t chunks) override;
  void closed(net::TcpStream& stream) override;
  void throttled(net::TcpStream& stream) override;
  bool peerEnded(net::TcpStream& stream) override;

 private:
  std::shared_ptr<const HandlerFactory> handlerFactory_;
  std::shared_ptr<RequestLogger> logger_;
  bool nameLookup_;
  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<HttpServer> server_;
};

}  // namespace troupe::http
