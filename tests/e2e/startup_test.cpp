#include "e2e/server_fixture.hpp"
#include "support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace troupe::testing {
namespace {

TEST(StartupTest, HelpAndVersionPrintAndExitZero) {
  ChildProcess help({TROUPE_BINARY, "--help"}, "");
  EXPECT_EQ(help.waitExit(), 0);
  EXPECT_NE(help.output().find("Usage: "), std::string::npos);
  EXPECT_NE(help.output().find("--threads"), std::string::npos);
  EXPECT_NE(help.output().find("--timeout"), std::string::npos);

  ChildProcess version({TROUPE_BINARY, "--version"}, "");
  EXPECT_EQ(version.waitExit(), 0);
  EXPECT_EQ(version.output().rfind("troupe ", 0), 0u);
}

TEST(StartupTest, RuntimeThatCannotStartSaysSoAndExitsMinusOne) {
  for (const char* bad : {"0", "many"}) {
    ChildProcess p({TROUPE_BINARY, "--threads", bad, "8080"}, "");
    EXPECT_EQ(p.waitExit(), 255);
    EXPECT_EQ(p.output(), "Error: couldn't start runtime!\n");
  }
}

// Voluntary context switches of every thread of process `pid` so far.
long wakeUps(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

class IdleTest : public ServerFixture {};

// A server with nothing to do sleeps: no thread wakes to look for work.
TEST_F(IdleTest, AnIdleServerWakesNoThread) {
  startServer({"--threads", "4"});
  // Let the probe connections' ends and the load watcher's last window pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long before = wakeUps(server->pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long woken = wakeUps(server->pid()) - before;
  // Polling for work would cost hundreds here.
  EXPECT_LT(woken, 10) << "wake-ups in 3 s of idling";
}

class StoppingTest : public ServerFixture {};

// Standard output is a pipe nobody reads: the lines that do not fit are dropped at exit rather
// than holding the process.
TEST_F(StoppingTest, SigtermWithAFullStandardOutputStillExits) {
  startServer();
  int out = server->outputFd();
  int room = fcntl(out, F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  const std::string path = "/" + std::string(1000, 'p');
  int queued = 0;
  // Until the pipe is full, and as many lines again for the console to hold; bounded either way.
  for (int i = 0; i < 2000 && queued < 2 * room; ++i) {
    bool closed = false;
    std::string got =
        exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", &closed);
    ASSERT_TRUE(closed && !got.empty());
    int inPipe = 0;
    ASSERT_EQ(ioctl(out, FIONREAD, &inPipe), 0);
    // Lines go in whole pages at a time, so a full pipe may show some room.
    if (inPipe >= room * 3 / 4) queued += static_cast<int>(path.size()) + 1;
  }
  int left = 0;
  ioctl(out, FIONREAD, &left);
  ASSERT_GE(queued, 2 * room) << "the pipe never filled: " << left << " of " << room;
  server->signal(SIGTERM);
  EXPECT_EQ(server->waitExitUnread(std::chrono::seconds(2)), 0);
}

// A copy, in this process, of the program's listening socket on `port`; -1 when the system does
// not let one process take another's descriptor.
int listenerOf(pid_t pid, int port) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  for (int target = 3; target < 256 && found < 0; ++target) {
    int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && ntohs(a.sin_port) == port) {
      found = fd;
    } else {
      close(fd);
    }
  }
  close(pidfd);
  return found;
}

class BrokenListenerTest : public ServerFixture {};

// The listening socket breaks under a running server with a client connected: the failure is
// reported, the connection is closed and the process ends.
TEST_F(BrokenListenerTest, IsReportedAndTheProcessEnds) {
  startServer();
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(client.readBytes(1).empty());
  int listener = listenerOf(server->pid(), port);
  if (listener < 0) GTEST_SKIP() << "cannot reach the program's listening socket here";
  ASSERT_EQ(shutdown(listener, SHUT_RDWR), 0);
  close(listener);
  EXPECT_TRUE(server->waitForOutput("Failed to listen.\n")) << server->output();
  bool closed = false;
  client.readAll(&closed);
  EXPECT_TRUE(closed) << "the connection was left open";
  client.shutdownSend();
  EXPECT_TRUE(server->waitExit().has_value());
}

}  // namespace
}  // namespace troupe::testing
