#include "e2e/server_fixture.hpp"
#include "support/child_process.hpp"
#include "support/raw_client.hpp"
#include "support/served_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace troupe::testing {
namespace {

TEST(StartupTest, HelpAndVersionPrintAndExitZero) {
  for (const char* help : {"--help", "-h"}) {
    ChildProcess p({TROUPE_BINARY, help, "8080"}, "", ChildProcess::Streams::Separate);
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_EQ(p.output().rfind("Usage: ", 0), 0u) << p.output();
    for (const char* option : {"--threads", "--timeout", "--help", "--version", "port", "limit"}) {
      EXPECT_NE(p.output().find(option), std::string::npos) << option;
    }
    EXPECT_EQ(p.errorOutput(), "");
  }
  for (const char* version : {"--version", "-V"}) {
    ChildProcess p({TROUPE_BINARY, version}, "", ChildProcess::Streams::Separate);
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_EQ(p.output(), std::string("troupe ") + TROUPE_VERSION + "\n");
  }
}

// A port that something else already listens on, for as long as the test runs.
class BusyPort {
 public:
  BusyPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~BusyPort() { close(fd_); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  std::string text() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST(StartupTest, WhatAMistakenCommandLinePrintsAndReturns) {
  BusyPort busy;
  ASSERT_NE(busy.text(), "0");
  ServedTree tree;
  tree.dir("site");
  tree.file("page.html", "<p>\n");
  const std::string failed = "Failed to listen.\n";
  const std::string noRuntime = "Error: couldn't start runtime!\n";
  const std::string threadsRange = "not a whole number from 1 to 1024\n";
  const std::string timeoutRange = "not a whole number of seconds from 0 to 1000000000\n";
  const std::string noService = ": not a port number or a known service name\n";
  const std::string noPort = ": not a port number from 0 to 65535\n";
  const std::string taken = "troupe: cannot listen on 0.0.0.0:" + busy.text() + ": Address already in use\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  };
  const Case cases[] = {
      {{"abc"}, "Listening at port abc\n" + failed, "troupe: cannot listen on 0.0.0.0:abc" + noService, 1},
      {{busy.text()}, "Listening at port " + busy.text() + "\n" + failed, taken, 1},
      {{"--bind", "::", busy.text()},
       "Listening at port " + busy.text() + "\n" + failed,
       "troupe: cannot listen on [::]:" + busy.text() + ": Address already in use\n",
       1},
      {{"70000"}, "Listening at port 70000\n" + failed, "troupe: cannot listen on 0.0.0.0:70000" + noPort, 1},
      {{"65536"}, "Listening at port 65536\n" + failed, "troupe: cannot listen on 0.0.0.0:65536" + noPort, 1},
      {{""}, "Listening at port \n" + failed, "troupe: cannot listen on 0.0.0.0:" + noPort, 1},
      // A folder or a page where the port goes is pointed at --root; the outcome stays.
      {{"site"},
       "Listening at port site\n" + failed,
       "troupe: site is a directory, not a port; to serve it, use --root site\n"
       "troupe: cannot listen on 0.0.0.0:site" + noService,
       1},
      {{"page.html"},
       "Listening at port page.html\n" + failed,
       "troupe: page.html is a file, not a port; troupe serves a directory, the current one or "
       "the one given with --root DIR\n"
       "troupe: cannot listen on 0.0.0.0:page.html" + noService,
       1},
      {{busy.text(), "12abc"},
       "Listening at port " + busy.text() + "\n" + failed,
       "troupe: limit \"12abc\" is not a number of connections, so the limit is 1000; see --help\n" +
           taken,
       1},
      // What can be checked before the banner stops the start there.
      {{"--root", "missing", "0"}, "", "troupe: cannot serve missing: No such file or directory\n", 1},
      {{"--root", "page.html", "0"}, "", "troupe: cannot serve page.html: Not a directory\n", 1},
      {{"--log", "site", "0"}, "", "troupe: cannot open log file site: Is a directory\n", 1},
      {{"--log", "missing/access.log", "0"},
       "",
       "troupe: cannot open log file missing/access.log: No such file or directory\n",
       1},
      {{"--threads", "abc", "8080"}, noRuntime, "troupe: --threads \"abc\": " + threadsRange, 255},
      {{"--threads", "100000"}, noRuntime, "troupe: --threads \"100000\": " + threadsRange, 255},
      {{"--threads"}, noRuntime, "troupe: --threads needs N, a whole number from 1 to 1024\n", 255},
      {{"--timeout", "-1"}, noRuntime, "troupe: --timeout \"-1\": " + timeoutRange, 255},
      {{"--timeout", "99999999999999999999"},
       noRuntime,
       "troupe: --timeout \"99999999999999999999\": " + timeoutRange,
       255},
      {{"-p", "8080"},
       "Listening at port -p\n" + failed,
       "troupe: -p is not a known option, so it is read as the port; see --help\n"
       "troupe: cannot listen on 0.0.0.0:-p" + noService,
       1},
      {{"--bogus", "--threads", "x"},
       noRuntime,
       "troupe: --threads \"x\": " + threadsRange +
           "troupe: --bogus is not a known option, so it is read as the port; see --help\n",
       255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv{TROUPE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv, tree.path(), ChildProcess::Streams::Separate);
    EXPECT_EQ(p.waitExit(), c.code);
    EXPECT_EQ(p.output(), c.out);
    EXPECT_EQ(p.errorOutput(), c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(tree.path() + "/missing")) << "a log was made on the way";
}

TEST(StartupTest, PortZeroReportsTheBoundPortWhichAnswers) {
  ServedTree tree;
  tree.file("hello.txt", "hi\n");
  ChildProcess p({TROUPE_BINARY, "--threads", "2", "0"}, tree.path(),
                 ChildProcess::Streams::Separate);
  const std::string second = "Listening on port ";
  ASSERT_TRUE(p.waitForLines(2)) << p.output();
  const std::string& out = p.output();
  ASSERT_EQ(out.rfind("Listening at port 0\n" + second, 0), 0u) << out;
  std::size_t at = out.find(second) + second.size();
  int port = std::stoi(out.substr(at));
  ASSERT_GT(port, 0);
  EXPECT_EQ(out, "Listening at port 0\n" + second + std::to_string(port) + "\n");

  {
    // The server waits for the client's end of stream before the connection is done with.
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send("GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = client.readAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhi\n")) << reply;
  }
  p.signal(SIGINT);
  EXPECT_EQ(p.waitExit(), 0);
  EXPECT_EQ(out.substr(out.find("\n", at)), "\n/hello.txt\nShutdown.\n");
  EXPECT_EQ(p.errorOutput(), "");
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
  // Standard error is merged here: the reason says the listener broke, not that it never was.
  const std::string broke = "troupe: stopped listening on 0.0.0.0:" + std::to_string(port) + ": ";
  EXPECT_TRUE(server->waitForOutput(broke)) << server->output();
  bool closed = false;
  client.readAll(&closed);
  EXPECT_TRUE(closed) << "the connection was left open";
  client.shutdownSend();
  EXPECT_TRUE(server->waitExit().has_value());
}

}  // namespace
}  // namespace troupe::testing
