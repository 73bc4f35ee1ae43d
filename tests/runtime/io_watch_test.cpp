#include "runtime/io_watch.hpp"
#include "runtime/test_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace troupe::runtime {
namespace {

// Records every report of its watch, with the readiness kept at that moment.
struct Recorder final : IoHandler {
  void ioReady(unsigned events) override { reports.push_back(events); }
  std::vector<unsigned> reports;
};

// A stream socket pair: `ours` is watched, `peer` is the other end, played by the test.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  int ours = -1;
  int peer = -1;
};

// Reads what `fd` holds until it would block; true when it did.
bool readAll(int fd) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Writes to `fd` until its buffer is full.
void fill(int fd) {
  std::string bytes(65536, 'x');
  while (::write(fd, bytes.data(), bytes.size()) > 0) {
  }
}

class IoWatchTest : public ::testing::Test {
 protected:
  // Runs the loop until a report arrives (or a second has passed); the reports so far.
  bool nextReport() {
    std::size_t before = handler.reports.size();
    return rt.runUntil([&] { return handler.reports.size() > before; },
                       std::chrono::milliseconds(1000));
  }

  TestRuntime rt;
  Recorder handler;
  Pair pair;
  IoWatch watch;
};

// Registered once, the watch reports each new readiness as it comes: bytes to read after the last
// read used them up, room to write after a full buffer drained, and the peer's end. Nothing is
// asked of the loop between them but to run.
TEST_F(IoWatchTest, OneRegistrationSeesEveryReadinessChange) {
  ASSERT_TRUE(watch.attach(rt.nextExecutor(), pair.ours, true, handler));
  // A fresh socket is writable at once.
  ASSERT_TRUE(nextReport());
  EXPECT_TRUE(watch.writable());
  EXPECT_FALSE(watch.readable());

  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(::write(pair.peer, "ping", 4), 4);
    ASSERT_TRUE(nextReport()) << "round " << round;
    EXPECT_NE(handler.reports.back() & IoWatch::Readable, 0u);
    ASSERT_TRUE(readAll(pair.ours));
    watch.clear(IoWatch::Readable);
    EXPECT_FALSE(watch.readable());
  }

  fill(pair.ours);
  watch.clear(IoWatch::Writable);
  EXPECT_FALSE(watch.writable());
  ASSERT_TRUE(readAll(pair.peer));
  ASSERT_TRUE(nextReport());
  EXPECT_NE(handler.reports.back() & IoWatch::Writable, 0u);
  EXPECT_TRUE(watch.writable());

  ::close(pair.peer);
  pair.peer = -1;
  ASSERT_TRUE(nextReport());
  EXPECT_NE(handler.reports.back() & IoWatch::PeerClosed, 0u);
  EXPECT_TRUE(watch.readable());
  watch.detach();
}

// Readiness that arrives while the owner is not reading is kept until it clears it; no new
// report comes without a new edge.
TEST_F(IoWatchTest, ReadinessIsKeptUntilClearedAndReportedOncePerEdge) {
  ASSERT_TRUE(watch.attach(rt.nextExecutor(), pair.ours, false, handler));
  ASSERT_EQ(::write(pair.peer, "a", 1), 1);
  ASSERT_TRUE(nextReport());
  std::size_t reports = handler.reports.size();
  rt.runUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(handler.reports.size(), reports);
  EXPECT_TRUE(watch.readable());
  watch.detach();
  // Detached, it hears of nothing more.
  ASSERT_EQ(::write(pair.peer, "b", 1), 1);
  rt.runUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(handler.reports.size(), reports);
}

// A report's handler that posts a message: what a connection's readiness sets going.
struct Poster final : IoHandler {
  Poster(char name, std::string& log, Executor executor)
      : name(name), log(log), executor(executor) {}
  void ioReady(unsigned) override {
    log += name;
    post(executor, [this] { log += static_cast<char>(name - 'A' + 'a'); });
  }
  char name;
  std::string& log;
  Executor executor;
};

// Reports that arrive together are taken one at a time, each followed by what its handler
// queued, before the next report: the work a report starts runs while its state is still at
// hand, rather than behind every other report of the batch.
TEST(IoWatchOrderTest, WhatAReportQueuesRunsBeforeTheNextReport) {
  TestRuntime rt;
  std::string log;
  Poster first('A', log, rt.nextExecutor()), second('B', log, rt.nextExecutor());
  Pair one, two;
  IoWatch watchOne, watchTwo;
  ASSERT_TRUE(watchOne.attach(rt.nextExecutor(), one.ours, false, first));
  ASSERT_TRUE(watchTwo.attach(rt.nextExecutor(), two.ours, false, second));
  ASSERT_EQ(::write(one.peer, "x", 1), 1);
  ASSERT_EQ(::write(two.peer, "x", 1), 1);
  rt.runAll();
  // The system gives the two reports in either order.
  EXPECT_TRUE(log == "AaBb" || log == "BbAa") << log;
}

}  // namespace
}  // namespace troupe::runtime
