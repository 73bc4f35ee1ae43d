#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/server_fixture.hpp"
#include "support/combined_log.hpp"
#include "support/temp_dir.hpp"

namespace troupe::testing {
namespace {

// Whether a connection to the loopback address of `family` on `port` is accepted and answered.
bool answersOn(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string got;
  if (rc == 0 && sendAll(fd, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n")) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

TEST(BindTest, ListensOnTheGivenAddressOnly) {
  struct Case {
    std::string address;
    bool v4, v6;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},
      {"::1", false, true},
      {"::", true, true},  // both families on one socket
  };
  ServedTree tree;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    int port = freePort();
    ChildProcess server(
        {TROUPE_BINARY, "--threads", "2", "--bind", c.address, std::to_string(port)}, tree.path());
    ASSERT_TRUE(server.waitForOutput("Listening at port " + std::to_string(port) + "\n"));
    // The banner precedes the listener; the family that should answer is waited for.
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
      ready = answersOn(c.v4 ? AF_INET : AF_INET6, port);
      if (!ready) usleep(10000);
    }
    ASSERT_TRUE(ready) << server.output();
    EXPECT_EQ(answersOn(AF_INET, port), c.v4);
    EXPECT_EQ(answersOn(AF_INET6, port), c.v6);
  }
}

TEST(BindTest, AnAddressThatCannotBeListenedOnSaysSo) {
  ServedTree tree;
  for (const char* bad : {"300.1.2.3", "not an address", "192.0.2.1"}) {
    SCOPED_TRACE(bad);
    ChildProcess server({TROUPE_BINARY, "--threads", "2", "--bind", bad, "0"}, tree.path());
    EXPECT_TRUE(server.waitForOutput("Failed to listen.\n")) << server.output();
  }
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AccessLogTest : public ServerFixture {
 protected:
  void SetUp() override { tree.file("a.txt", "hello"); }

  // Three exchanges on one connection, the last closing it, then the server is stopped so the log
  // is complete.
  void exchangeAndStop() {
    {
      // Closed before the signal: the server waits for this end of the stream.
      RawClient client(port);
      client.send(
          "GET /a.txt?x=1 HTTP/1.1\r\nHost: x\r\nReferer: http://ref/\r\n"
          "User-Agent: t \"1\"\r\n\r\n"
          "HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /missing HTTP/1.0\r\n\r\n");
      bool closed = false;
      std::string replies = client.readAll(&closed);
      EXPECT_TRUE(closed) << replies;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->waitExit(), 0) << server->output();
  }

  static void expectLines(const std::vector<std::string>& lines) {
    ASSERT_EQ(lines.size(), 3u);
    struct Want {
      std::string request, status, bytes, referer, agent;
    };
    const Want want[] = {
        {"GET /a.txt?x=1 HTTP/1.1", "200", "5", "http://ref/", "t \\\"1\\\""},
        {"HEAD /a.txt HTTP/1.1", "200", "-", "-", "-"},
        {"GET /missing HTTP/1.0", "404", "", "-", "-"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(lines[i]);
      auto line = parseCombined(lines[i]);
      ASSERT_TRUE(line);
      // The client by its numeric address, never a name looked up for it.
      EXPECT_EQ(line->host, "127.0.0.1");
      EXPECT_EQ(line->ident, "-");
      EXPECT_EQ(line->user, "-");
      EXPECT_EQ(line->time.size(), 26u) << line->time;  // 20/Dec/2026:15:04:05 +0000
      EXPECT_EQ(line->time.substr(20), " +0000");
      EXPECT_EQ(line->request, want[i].request);
      EXPECT_EQ(line->status, want[i].status);
      if (!want[i].bytes.empty()) {
        EXPECT_EQ(line->bytes, want[i].bytes);
      }
      EXPECT_NE(line->bytes, "0");
      EXPECT_EQ(line->referer, want[i].referer);
      EXPECT_EQ(line->agent, want[i].agent);
    }
  }
};

TEST_F(AccessLogTest, FileGetsOneLinePerExchangeAndPathLinesStay) {
  const std::string log = tree.path() + "/../" + std::to_string(::getpid()) + "-access.log";
  startServer({"--web", "--log", log});
  exchangeAndStop();
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  std::remove(log.c_str());
  expectLines(linesOf(all.str()));
  EXPECT_NE(server->output().find("\n/a.txt\n/a.txt\n/missing\n"), std::string::npos)
      << server->output();
}

// Connections spaced out, so that a reverse lookup, were one made, would have answered long
// before the later ones; a log analyser in its Combined format then takes every line.
TEST_F(AccessLogTest, LogToolsTakeEveryLine) {
  const std::string log = tree.path() + "/../" + std::to_string(::getpid()) + "-tools.log";
  startServer({"--web", "--log", log});
  for (int i = 0; i < 5; ++i) {
    exchange("GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  exchangeAndStop();
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  std::vector<std::string> lines = linesOf(all.str());
  ASSERT_EQ(lines.size(), 8u);
  for (const auto& line : lines) {
    auto fields = parseCombined(line);
    ASSERT_TRUE(fields) << line;
    EXPECT_EQ(fields->host, "127.0.0.1") << line;
  }
  if (std::system("command -v goaccess >/dev/null 2>&1") != 0) {
    std::remove(log.c_str());
    GTEST_SKIP() << "goaccess is not installed";
  }
  std::string report = log + ".json";
  std::string counts = run("goaccess '" + log + "' --log-format=COMBINED --no-global-config -o '" +
                           report + "' >/dev/null 2>&1 && python3 -c \"import json, sys; "
                           "g = json.load(open(sys.argv[1]))['general']; "
                           "print(g['valid_requests'], g['failed_requests'])\" '" + report + "'");
  std::remove(log.c_str());
  std::remove(report.c_str());
  EXPECT_EQ(counts, "8 0\n");
}

TEST_F(AccessLogTest, DashPutsTheLinesOnStandardOutputInPlaceOfThePaths) {
  startServer({"--web", "--log", "-"});
  exchangeAndStop();
  std::vector<std::string> lines = linesOf(server->output());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines.front(), "Listening at port " + std::to_string(port));
  std::vector<std::string> logged;
  for (const auto& line : lines) {
    EXPECT_NE(line, "/a.txt");
    if (parseCombined(line)) logged.push_back(line);
  }
  expectLines(logged);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Polls until `done` holds, for up to five seconds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

class LogRotationTest : public AccessLogTest {
 protected:
  // GET `path` on a connection of its own, answered and closed.
  void get(const std::string& path) {
    bool closed = false;
    std::string reply =
        exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", &closed);
    EXPECT_TRUE(closed && reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) << reply;
  }

  // The request paths of the access log lines in `text`, which must all be whole lines.
  static std::vector<std::string> loggedPaths(const std::string& text) {
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line was cut: " << text;
    std::vector<std::string> paths;
    for (const auto& line : linesOf(text)) {
      auto fields = parseCombined(line);
      EXPECT_TRUE(fields) << line;
      if (fields) paths.push_back(fields->request.substr(4, fields->request.find(' ', 4) - 4));
    }
    return paths;
  }

  TempDir logs{"troupe-logs"};
};

// The rotation convention: the log is moved aside, SIGHUP makes the server open its name
// again, and the server goes on serving.
TEST_F(LogRotationTest, SighupAfterAMoveStartsANewFileAndLeavesTheOldOneWhole) {
  const std::string log = logs.at("access.log");
  startServer({"--log", log});
  get("/a.txt?before=1");
  get("/a.txt?before=2");
  ASSERT_TRUE(eventually([&] { return linesOf(fileText(log)).size() == 2; })) << fileText(log);
  ASSERT_EQ(std::rename(log.c_str(), logs.at("access.log.1").c_str()), 0);
  server->signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log); }))
      << "no new log after SIGHUP: " << server->output();
  get("/a.txt?after=1");
  get("/a.txt?after=2");
  server->signal(SIGTERM);
  EXPECT_EQ(server->waitExit(), 0) << server->output();
  EXPECT_EQ(loggedPaths(fileText(logs.at("access.log.1"))),
            (std::vector<std::string>{"/a.txt?before=1", "/a.txt?before=2"}));
  EXPECT_EQ(loggedPaths(fileText(log)),
            (std::vector<std::string>{"/a.txt?after=1", "/a.txt?after=2"}));
  EXPECT_EQ(server->output().find("troupe:"), std::string::npos) << server->output();
}

// A name that cannot be opened again is said once, and the lines go on to the open file.
TEST_F(LogRotationTest, AReopenThatFailsKeepsTheOldFile) {
  ASSERT_TRUE(logs.mkdir("day"));
  const std::string log = logs.at("day/access.log");
  startServer({"--log", log});
  get("/a.txt?before=1");
  ASSERT_EQ(std::rename(logs.at("day").c_str(), logs.at("moved").c_str()), 0);
  server->signal(SIGHUP);
  const std::string said = "troupe: cannot reopen log file " + log +
                           ": No such file or directory; the lines go on to the file already "
                           "open\n";
  ASSERT_TRUE(server->waitForOutput(said)) << server->output();
  get("/a.txt?after=1");
  server->signal(SIGTERM);
  EXPECT_EQ(server->waitExit(), 0) << server->output();
  EXPECT_EQ(loggedPaths(fileText(logs.at("moved/access.log"))),
            (std::vector<std::string>{"/a.txt?before=1", "/a.txt?after=1"}));
}

// With no log to reopen, SIGHUP keeps its ordinary meaning.
TEST_F(LogRotationTest, WithoutALogSighupEndsTheProcess) {
  startServer();
  server->signal(SIGHUP);
  EXPECT_EQ(server->waitExit(), 128 + SIGHUP);
}

}  // namespace
}  // namespace troupe::testing
