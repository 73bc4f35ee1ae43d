#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "http/http_session.hpp"
#include "http/read_buffer.hpp"
#include "http/request_handler.hpp"
#include "http/request_parser.hpp"
#include "net/connection_notify.hpp"

namespace troupe::http {

class HttpServer;

/// The HTTP side of one connection, called in its TcpStream's turns: it registers the
/// connection, makes the session and the parser, feeds received bytes to the parser, and tells
/// the server and the session when the connection ends. It tells the stream when a request's head
/// is in progress, so that a head sent slowly is bounded from its first byte, and when a body is,
/// so that it is held to a pace. Once a request closes the connection, or input is malformed,
/// it parses nothing more and the stream discards what still arrives.
class HttpConnectionNotify final : public net::ConnectionNotify {
 public:
  /// `nameLookup`: look up the client's host name (off the worker threads) for the logger.
  HttpConnectionNotify(std::shared_ptr<const HandlerFactory> handlerFactory,
                       std::shared_ptr<RequestLogger> logger, bool nameLookup,
                       std::shared_ptr<HttpServer> server);

  void accepted(net::TcpStream& stream) override;
  void unthrottled(net::TcpStream& stream) override;
  bool received(net::TcpStream& stream, net::ByteSequence data, std::size_t chunks) override;
  void closed(net::TcpStream& stream) override;
  void throttled(net::TcpStream& stream) override;
  bool peerEnded(net::TcpStream& stream) override;
  void prefetch() const override;

 private:
  void trackHead(net::TcpStream& stream, ParserState before, std::uint64_t headsBefore);
  void endRequests(net::TcpStream& stream);

  std::shared_ptr<const HandlerFactory> handlerFactory_;
  std::shared_ptr<RequestLogger> logger_;
  bool nameLookup_;
  bool headStarted_ = false;  // the stream holds a deadline for the head in progress
  bool bodyStarted_ = false;  // the stream paces the body in progress
  bool ended_ = false;        // no further request is taken from this connection
  ReadBuffer buffer_;
  std::optional<RequestParser> parser_;  // in place: one allocation fewer per connection
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<HttpServer> server_;
};

}  // namespace troupe::http
