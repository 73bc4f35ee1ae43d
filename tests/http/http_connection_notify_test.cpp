#include "http/http_connection_notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http/http_server.hpp"
#include "net/listen_notify.hpp"
#include "net/tcp_acceptor.hpp"
#include "runtime/worker_pool.hpp"
#include "support/child_process.hpp"

namespace troupe::http {
namespace {

using namespace std::chrono_literals;

// Answers every request with a short buffered body.
class ShortAnswer final : public RequestHandler {
 public:
  explicit ShortAnswer(std::shared_ptr<SessionRef> session) : session_(std::move(session)) {}
  void unthrottled() override {}
  void requestEnd() override {}
  void cancelled() override {}
  void throttled() override {}
  void needBody() override {}
  void requestChunk(ByteSequence) override {}
  void handleRequest(std::shared_ptr<const HttpMessage>) override {
    auto response = HttpMessage::response(HttpStatus::OK);
    response->addBodyChunk(ByteSequence(std::string("ok")));
    session_->respond(response);
  }

 private:
  std::shared_ptr<SessionRef> session_;
};

class ShortAnswers final : public HandlerFactory {
 public:
  std::unique_ptr<RequestHandler> makeHandler(std::shared_ptr<SessionRef> session) const override {
    return std::make_unique<ShortAnswer>(std::move(session));
  }
};

class NoLog final : public RequestLogger {
 public:
  void log(const std::string&, std::uint64_t, const std::shared_ptr<const HttpMessage>&,
           const std::shared_ptr<const HttpMessage>&) override {}
};

// The connection's notify, with the stream's turn held up after accepted: whatever the others
// send in reply to what accepted sent arrives while the turn still runs.
class SlowAccept final : public net::ConnectionNotify {
 public:
  explicit SlowAccept(std::unique_ptr<net::ConnectionNotify> inner) : inner_(std::move(inner)) {}
  void accepted(net::TcpStream& stream) override {
    inner_->accepted(stream);
    std::this_thread::sleep_for(100ms);
  }
  void unthrottled(net::TcpStream& stream) override { inner_->unthrottled(stream); }
  bool received(net::TcpStream& stream, ByteSequence data, std::size_t chunks) override {
    return inner_->received(stream, std::move(data), chunks);
  }
  void closed(net::TcpStream& stream) override { inner_->closed(stream); }
  void throttled(net::TcpStream& stream) override { inner_->throttled(stream); }
  bool peerEnded(net::TcpStream& stream) override { return inner_->peerEnded(stream); }

 private:
  std::unique_ptr<net::ConnectionNotify> inner_;
};

class SlowAcceptListen final : public net::ListenNotify {
 public:
  SlowAcceptListen(std::shared_ptr<HttpServer> server, std::atomic<int>& port)
      : server_(std::move(server)), port_(port) {}
  void notListening(net::TcpAcceptor&) override {}
  void listening(net::TcpAcceptor& acceptor) override { port_ = acceptor.localAddress().port(); }
  std::unique_ptr<net::ConnectionNotify> connected(net::TcpAcceptor&) override {
    return std::make_unique<SlowAccept>(std::make_unique<HttpConnectionNotify>(
        std::make_shared<ShortAnswers>(), std::make_shared<NoLog>(), false, server_));
  }
  void closed(net::TcpAcceptor&) override {}

 private:
  std::shared_ptr<HttpServer> server_;
  std::atomic<int>& port_;
};

// A server and an acceptor on a two-worker pool: the server on one worker, the connection on the
// other, so the server's answer to a connection's start crosses threads.
class ConnectionStartTest : public ::testing::Test {
 protected:
  void listen() {
    acceptor = net::TcpAcceptor::create(pool, std::make_unique<SlowAcceptListen>(server, port),
                                        "127.0.0.1", "0", 0, 64, 16384);
    runner = std::thread([this] { ran = pool.run(); });
    for (int i = 0; i < 1000 && port == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    if (acceptor) acceptor->dispose();
    acceptor.reset();
    if (runner.joinable()) runner.join();
    EXPECT_TRUE(ran);
  }

  runtime::WorkerPool pool{2};
  // On the first worker, taken out of turn: the acceptor then gets the first worker too, and its
  // stream the second.
  std::shared_ptr<HttpServer> server = std::make_shared<HttpServer>(pool, pool.executorAt(0));
  std::shared_ptr<net::TcpAcceptor> acceptor;
  std::atomic<int> port{0};
  std::thread runner;
  bool ran = false;
};

// The server is stopping when the connection registers, so it stops the session at once: that
// stop must close the connection even though it comes while the connection is still starting.
TEST_F(ConnectionStartTest, AStopRightAfterTheStartClosesTheConnection) {
  server->stop();
  listen();
  {
    testing::RawClient client(port);
    ASSERT_TRUE(client.connected());
    bool closed = false;
    client.readAll(&closed);
    EXPECT_TRUE(closed) << "the stop was lost; the connection stayed open";
  }
}

}  // namespace
}  // namespace troupe::http
