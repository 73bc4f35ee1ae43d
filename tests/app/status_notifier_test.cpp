/*
 * Runs an HttpServer with a StatusNotifier on a loopback listener and checks the console text and
 * exit code of good starts, failed starts and shutdowns. The server's work advances when a test
 * runs the fixture's TestRuntime. A test calls listen, runs until the recorded address or the
 * console shows the outcome, and then compares. Reading the console removes the text from its
 * pipe, so loops that wait for a line collect the pieces in a string.
 */
#include "app/status_notifier.hpp"

#include "app/discard_logger.hpp"
#include "app/file_handler_factory.hpp"
#include "http/http_server.hpp"
#include "runtime/test_runtime.hpp"
#include "support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace troupe::app {
namespace {

// A server on 127.0.0.1 under the deterministic runtime, its console captured through a pipe.
class ServerFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(console_, O_NONBLOCK | O_CLOEXEC), 0);
    env_ = std::make_shared<Environment>();
    env_->root = &RootAuthority::instance();
    env_->out = std::make_shared<ConsoleStream>(rt_.nextExecutor(), console_[1]);
    // Records the code where the tests can see it. It stays empty until set, so a run that sets no
    // code differs from one that sets 0.
    env_->setExitCode = [this](std::int32_t code) { exitCode_ = code; };
    server_ = std::make_shared<http::HttpServer>(rt_, rt_.nextExecutor());
  }
  void TearDown() override {
    // Closing the listener is what lets the server and its acceptor go.
    server_->dispose();
    // The pipe stays open until the runtime has drained, because shutting down can still print a
    // line.
    rt_.runUntil([&] { return rt_.noisyCount() == 0; });
    rt_.runAll();
    close(console_[0]);
    close(console_[1]);
  }

  // The outcome is known only after the runtime has run, so callers must run it before they check
  // anything. Each call builds its own notifier, handler factory and logger, which lets one test
  // listen several times with fresh servers.
  void listen(const std::string& service) {
    server_->create(std::make_unique<StatusNotifier>(env_, service),
                    std::make_shared<FileHandlerFactory>(env_), std::make_shared<DiscardLogger>(),
                    "127.0.0.1", service, 0, false);
  }

  std::string console() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(console_[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

  runtime::TestRuntime rt_;
  // console() reads from index 0; the ConsoleStream in env_ writes to index 1.
  int console_[2];
  std::shared_ptr<Environment> env_;
  std::shared_ptr<http::HttpServer> server_;
  std::optional<std::int32_t> exitCode_;
};

TEST_F(ServerFrontTest, AStartThatSucceedsPrintsNothingAndRecordsTheAddress) {
  listen(std::to_string(troupe::testing::freePort()));
  ASSERT_TRUE(rt_.runUntil([&] { return server_->localAddress().port() != 0; }));
  // Drains the remaining work, so that a line printed late would still be caught by the next
  // check.
  rt_.runAll();
  EXPECT_EQ(console(), "");
  EXPECT_EQ(server_->localAddress().family(), AF_INET);
  EXPECT_FALSE(exitCode_);
}

TEST_F(ServerFrontTest, PortZeroReportsThePortTheSystemChose) {
  // The second text shows that zero is recognised when written with more than one digit.
  for (const char* zero : {"0", "000"}) {
    listen(zero);
    std::string out;
    ASSERT_TRUE(rt_.runUntil([&] { return (out += console()).find('\n') != std::string::npos; }));
    int port = server_->localAddress().port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(out, "Listening on port " + std::to_string(port) + "\n");
    EXPECT_FALSE(exitCode_);
    server_->dispose();
    ASSERT_TRUE(
        rt_.runUntil([&] { return (out += console()).find("Shutdown.") != std::string::npos; }));
    // The next round needs a server that has not been disposed, and after the last round TearDown
    // needs one to dispose.
    server_ = std::make_shared<http::HttpServer>(rt_, rt_.nextExecutor());
  }
}

TEST_F(ServerFrontTest, APortThatCannotBeListenedOnFailsTheRun) {
  // 70000 is above 65535, the highest port number, and abc is no number; both must end in the same
  // line and exit code.
  for (const char* port : {"70000", "abc"}) {
    // Without this, the 1 left by the first port would satisfy the check for the second.
    exitCode_.reset();
    listen(port);
    std::string out;
    ASSERT_TRUE(rt_.runUntil([&] { return (out += console()).find('\n') != std::string::npos; }));
    EXPECT_EQ(out, "Failed to listen.\n") << port;
    EXPECT_EQ(exitCode_, 1) << port;
    server_ = std::make_shared<http::HttpServer>(rt_, rt_.nextExecutor());
  }
}

TEST_F(ServerFrontTest, AnUnreadableAddressShutsTheServerDown) {
  listen(std::to_string(troupe::testing::freePort()));
  ASSERT_TRUE(rt_.runUntil([&] { return server_->localAddress().port() != 0; }));
  // A recorded address that is neither IPv4 nor IPv6 cannot be read as text.
  server_->listenerOpened(net::SocketAddress{});
  std::string out;
  ASSERT_TRUE(
      rt_.runUntil([&] { return (out += console()).find("Shutdown.") != std::string::npos; }));
  EXPECT_EQ(out, "Couldn't get local address.\nShutdown.\n");
  EXPECT_EQ(exitCode_, 1);
}

TEST_F(ServerFrontTest, DisposeClosesTheListenerAndIdleConnections) {
  listen(std::to_string(troupe::testing::freePort()));
  ASSERT_TRUE(rt_.runUntil([&] { return server_->localAddress().port() != 0; }));
  int port = server_->localAddress().port();
  troupe::testing::RawClient a(port), b(port);
  // The kernel completes a connection while it still waits in the listen queue, so a connected
  // client does not mean that the server has accepted it.
  ASSERT_TRUE(a.connected() && b.connected());
  // Let both connections start and register before disposing.
  rt_.runUntil([] { return false; }, std::chrono::milliseconds(200));
  server_->dispose();
  std::string out;
  ASSERT_TRUE(
      rt_.runUntil([&] { return (out += console()).find("Shutdown.") != std::string::npos; }));
  EXPECT_EQ(out, "Shutdown.\n");
  EXPECT_FALSE(exitCode_);
  // Each connection is shut down gracefully: the client reads its end of stream.
  for (auto* c : {&a, &b}) {
    bool closed = false;
    // Atomic because the reader thread sets it while this thread polls it. The plain closed flag
    // is read only after join().
    std::atomic<bool> done{false};
    // The read waits for the end of the stream, which comes only while this thread runs the
    // runtime, so it needs a thread of its own.
    std::thread reader([&] {
      c->readAll(&closed);
      done = true;
    });
    rt_.runUntil([&] { return done.load(); }, std::chrono::seconds(5));
    reader.join();
    EXPECT_TRUE(closed);
  }
  // A later connection is refused: nothing listens any more.
  troupe::testing::RawClient late(port);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace troupe::app
