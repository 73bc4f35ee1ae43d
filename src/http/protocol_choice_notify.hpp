#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/connection_notify.hpp"

namespace troupe::http {

/// A plain connection that may speak HTTP/2 by prior knowledge: its first bytes decide. One that
/// opens with the HTTP/2 connection preface is handed to the HTTP/2 notify, any other to the
/// HTTP/1.1 one, which then hears of the connection as if it had just been accepted and gets
/// every byte received so far. Runs in the stream's turns.
class ProtocolChoiceNotify final : public net::ConnectionNotify {
 public:
  /// Makes the notify that serves the connection: the HTTP/2 one when `http2`.
  using Make = std::function<std::unique_ptr<net::ConnectionNotify>(bool http2)>;

  /// The 24 bytes an HTTP/2 client sends first.
  static constexpr std::string_view Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  explicit ProtocolChoiceNotify(Make make) : make_(std::move(make)) {}

  void accepted(net::TcpStream& stream) override;
  void unthrottled(net::TcpStream& stream) override;
  bool received(net::TcpStream& stream, net::ByteSequence data, std::size_t chunks) override;
  void closed(net::TcpStream& stream) override;
  void throttled(net::TcpStream& stream) override;
  net::ByteSequence sent(net::TcpStream& stream, net::ByteSequence data) override;
  std::vector<net::ByteSequence> sentAll(net::TcpStream& stream,
                                         std::vector<net::ByteSequence> pieces) override;
  void sendingEnds(net::TcpStream& stream) override;
  bool peerEnded(net::TcpStream& stream) override;

 private:
  Make make_;
  std::unique_ptr<net::ConnectionNotify> chosen_;
  std::string start_;  // the first bytes, while they are still a beginning of the preface
};

}  // namespace troupe::http
