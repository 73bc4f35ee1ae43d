#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/socket_ops.hpp"
#include "net/tcp_stream.hpp"

namespace troupe::http {

/// The name a session starts under: the peer's numeric address, or "-" when it has none. A
/// reverse lookup may take seconds, so no session waits for one.
inline std::string numericClientName(const net::SocketAddress& peer) {
  auto numeric = net::numericHost(peer);
  return numeric ? std::move(*numeric) : "-";
}

/// Asks the resolver's thread for the peer's host name and hands it to `session` on the
/// stream's worker, if the session is still there by then.
template <typename Session>
void lookUpClientName(net::TcpStream& stream, const net::SocketAddress& peer,
                      const std::shared_ptr<Session>& session) {
  std::weak_ptr<Session> weak = session;
  net::lookUpHostName(stream.executor(), peer, [weak](std::optional<std::string> name) {
    auto s = weak.lock();
    if (s && name) s->setClientName(std::move(*name));
  });
}

}  // namespace troupe::http
