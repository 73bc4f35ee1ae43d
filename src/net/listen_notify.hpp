#pragma once

#include "net/connection_notify.hpp"

#include <memory>

namespace troupe::net {

class TcpAcceptor;

/// How a TcpAcceptor reports to its user. Every callback runs synchronously in the acceptor's
/// turn, except connected, which runs on whichever worker took the connection.
class ListenNotify {
 public:
  virtual ~ListenNotify() = default;

  /// Once: at create, when the socket could not be opened, or later, when the listening socket
  /// breaks and nothing more can be accepted.
  virtual void notListening(TcpAcceptor& acceptor) = 0;
  /// Once, at create, when the socket is open and accepting.
  virtual void listening(TcpAcceptor& acceptor) = 0;
  /// For every accepted socket: the notify of its new stream, or null to refuse it. Called on
  /// the worker that accepted it, so on several workers at once: what it touches must be safe
  /// for that.
  virtual std::unique_ptr<ConnectionNotify> connected(TcpAcceptor& acceptor) = 0;
  /// Once, when an open acceptor has been closed.
  virtual void closed(TcpAcceptor& acceptor) = 0;
};

}  // namespace troupe::net
