#pragma once

#include "http/connection_session.hpp"
#include "http/connection_table.hpp"
#include "http/request_handler.hpp"
#include "http/server_notify.hpp"
#include "net/socket_address.hpp"
#include "net/tls_context.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace troupe::net {
class TcpAcceptor;
class TcpStream;
}  // namespace troupe::net

namespace troupe::http {

/// The actor that serves HTTP: it creates the listening acceptor, records the address it listens
/// on, keeps the set of open connections, and shuts them down on request.
class HttpServer : public runtime::Actor<HttpServer> {
 public:
  HttpServer(runtime::Runtime& runtime, runtime::Executor executor)
      : Actor(std::move(executor)), runtime_(runtime) {}

  /// Starts listening on `host` and `service`; at most `limit` connections (0: no limit). The
  /// caller has checked the authority to listen. `nameLookup` looks up clients' host names.
  /// `timeout` bounds how long a connection may stay idle, take to send a request's head, or
  /// make no progress taking a response; zero for no bound. With `tlsContext` every connection
  /// speaks TLS. With `http2`, connections may speak HTTP/2 (chosen by ALPN over TLS, by the
  /// preface when plain).
  void create(
      std::unique_ptr<ServerNotify> notifier, std::shared_ptr<const HandlerFactory> handlerFactory,
      std::shared_ptr<RequestLogger> logger, std::string host, std::string service,
      std::uint64_t limit, bool nameLookup,
      std::chrono::steady_clock::duration timeout = std::chrono::steady_clock::duration::zero(),
      std::shared_ptr<const net::TlsContext> tlsContext = nullptr, bool http2 = false);
  /// The acceptor is listening on `address`.
  void listenerOpened(net::SocketAddress address);
  /// Synchronous, in the server's turn: the address recorded by listenerOpened (zeros before).
  const net::SocketAddress& localAddress() const { return localAddress_; }
  /// A connection has ended; `connection` only names the entry to remove.
  void unregisterConnection(const net::TcpStream* connection);
  /// Closes the listening socket and every open connection gracefully.
  void dispose();
  /// A connection has started, answered by `session` (of whichever protocol it speaks).
  void registerConnection(const std::shared_ptr<net::TcpStream>& connection,
                          const std::shared_ptr<ConnectionSession>& session);
  /// The listening socket has closed.
  void listenerClosed();
  /// The listening socket could not be opened, or broke, for the reason `why`.
  void listenerFailed(std::error_code why);
  /// Synchronous, in the server's turn: the reason given to listenerFailed (empty before).
  std::error_code listenError() const { return listenError_; }
  /// Stops serving: the listening socket closes, responses in progress finish, and every
  /// connection closes once it has nothing in progress.
  void stop();

 private:
  void onCreate(std::unique_ptr<ServerNotify> notifier,
                std::shared_ptr<const HandlerFactory> handlerFactory,
                std::shared_ptr<RequestLogger> logger, std::string host, std::string service,
                std::uint64_t limit, bool nameLookup, std::chrono::steady_clock::duration timeout,
                std::shared_ptr<const net::TlsContext> tlsContext, bool http2);
  void onListenerOpened(net::SocketAddress address);
  void onUnregister(const net::TcpStream* connection);
  void onDispose();
  void onRegister(const net::TcpStream* key, std::weak_ptr<net::TcpStream> connection,
                  std::weak_ptr<ConnectionSession> session);
  void onListenerClosed();
  void onListenerFailed(std::error_code why);
  void onStop();

  runtime::Runtime& runtime_;
  std::unique_ptr<ServerNotify> notifier_;
  std::shared_ptr<net::TcpAcceptor> acceptor_;
  net::SocketAddress localAddress_;
  std::error_code listenError_;
  // Send-only references: the server never keeps a connection alive, so a connection's last
  // reference goes, and its objects are destroyed, on its own worker. An entry also keeps the
  // connection's memory from being reused until its unregister has run, which is what makes the
  // address a safe key.
  ConnectionTable connections_;
  bool stopping_ = false;
};

}  // namespace troupe::http
