#include "http/http_server.hpp"

#include "http/http_listen_notify.hpp"
#include "net/tcp_acceptor.hpp"
#include "net/tcp_stream.hpp"

namespace troupe::http {

namespace {
// Receive sizes of every connection: small requests cost little, bulk senders grow fast.
constexpr std::size_t initialReadSize = 64;
constexpr std::size_t maxReadSize = 16384;
}  // namespace

void HttpServer::create(std::unique_ptr<ServerNotify> notifier,
                        std::shared_ptr<const HandlerFactory> handlerFactory,
                        std::shared_ptr<RequestLogger> logger, std::string host,
                        std::string service, std::uint64_t limit, bool nameLookup,
                        std::chrono::steady_clock::duration timeout,
                        std::shared_ptr<const net::TlsContext> tlsContext, bool http2) {
  post(&HttpServer::onCreate, std::move(notifier), std::move(handlerFactory), std::move(logger),
       std::move(host), std::move(service), limit, nameLookup, timeout, std::move(tlsContext),
       http2);
}
void HttpServer::listenerOpened(net::SocketAddress address) {
  post(&HttpServer::onListenerOpened, address);
}
// The server's set of connections is bookkeeping it acts on only at a stop or dispose, which
// queue behind these: they wake no sleeping worker.
void HttpServer::unregisterConnection(const net::TcpStream* connection) {
  postQuiet(&HttpServer::onUnregister, connection);
}
void HttpServer::dispose() { post(&HttpServer::onDispose); }
void HttpServer::registerConnection(const std::shared_ptr<net::TcpStream>& connection,
                                    const std::shared_ptr<ConnectionSession>& session) {
  // Send-only references from the start: not even this message keeps the connection alive.
  // Quiet: the server only keeps the set, until it stops; from then on its worker takes quiet
  // messages at once (see onStop).
  postQuiet(&HttpServer::onRegister, static_cast<const net::TcpStream*>(connection.get()),
            std::weak_ptr<net::TcpStream>(connection), std::weak_ptr<ConnectionSession>(session));
}
void HttpServer::listenerClosed() { post(&HttpServer::onListenerClosed); }
void HttpServer::listenerFailed(std::error_code why) { post(&HttpServer::onListenerFailed, why); }
void HttpServer::stop() { post(&HttpServer::onStop); }

void HttpServer::onCreate(std::unique_ptr<ServerNotify> notifier,
                          std::shared_ptr<const HandlerFactory> handlerFactory,
                          std::shared_ptr<RequestLogger> logger, std::string host,
                          std::string service, std::uint64_t limit, bool nameLookup,
                          std::chrono::steady_clock::duration timeout,
                          std::shared_ptr<const net::TlsContext> tlsContext, bool http2) {
  notifier_ = std::move(notifier);
  auto listenNotify = std::make_unique<HttpListenNotify>(shared_from_this(), std::move(tlsContext),
                                                         std::move(handlerFactory),
                                                         std::move(logger), nameLookup, http2);
  acceptor_ = net::TcpAcceptor::create(runtime_, std::move(listenNotify), std::move(host),
                                       std::move(service), limit, initialReadSize, maxReadSize,
                                       timeout);
}

void HttpServer::onListenerOpened(net::SocketAddress address) {
  localAddress_ = address;
  if (notifier_) notifier_->listening(*this);
}

// The acceptor's notify refers back to this server; once the listening socket is gone the server
// lets go of the acceptor so neither keeps the other alive. A listener that broke while serving
// leaves connections behind: they are stopped as on a signal, so the process ends.
void HttpServer::onListenerFailed(std::error_code why) {
  acceptor_.reset();
  listenError_ = why;
  if (notifier_) notifier_->listenFailed(*this);
  onStop();
}

void HttpServer::onListenerClosed() {
  acceptor_.reset();
  if (notifier_) notifier_->serverClosed(*this);
}

void HttpServer::onRegister(const net::TcpStream* key, std::weak_ptr<net::TcpStream> connection,
                            std::weak_ptr<ConnectionSession> session) {
  // A connection that started while the server was stopping is stopped too.
  if (stopping_) {
    if (auto s = session.lock()) s->serverStopping();
  }
  connections_.insert(key, {std::move(connection), std::move(session)});
}

void HttpServer::onUnregister(const net::TcpStream* connection) {
  connections_.erase(connection);
}

void HttpServer::onDispose() {
  // Connections that register from now on must hear of it at once.
  executor().loop().wakeForQuiet();
  if (acceptor_) acceptor_->dispose();
  // Each connection removes itself through unregister once it has closed.
  connections_.forEach([](ConnectionTable::Entry& entry) {
    if (auto connection = entry.connection.lock()) connection->dispose();
  });
}

void HttpServer::onStop() {
  if (stopping_) return;
  stopping_ = true;
  // Connections that register from now on must hear of the stop at once: their quiet
  // registrations wake this worker from here on.
  executor().loop().wakeForQuiet();
  if (acceptor_) acceptor_->dispose();
  connections_.forEach([](ConnectionTable::Entry& entry) {
    if (auto session = entry.session.lock()) session->serverStopping();
  });
}

}  // namespace troupe::http
