#include "e2e/server_fixture.hpp"
#include "support/descriptors.hpp"
#include "support/process_status.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace troupe::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

/// A client socket on 127.0.0.1 whose receive buffer is set small before connecting, so that a
/// large response backs up at once when it stops reading.
int smallWindowClient(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void resetAndClose(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

/// What a watched connection saw: what arrived, and when the server ended it (from `start`).
struct Watched {
  std::string received;
  std::optional<std::chrono::milliseconds> closedAfter;
};

/// Sends `trickle` one byte every `interval` (none when empty) and reads whatever comes until the
/// server ends the connection or `limit` passes. Times count from the first byte sent, or from
/// the call when nothing is trickled.
Watched watch(int fd, std::string_view trickle, std::chrono::milliseconds interval,
              std::chrono::milliseconds limit) {
  Watched w;
  auto start = Clock::now();
  auto nextByte = start;
  while (since(start) < limit) {
    if (!trickle.empty() && Clock::now() >= nextByte) {
      if (::send(fd, trickle.data(), 1, MSG_NOSIGNAL) != 1) break;
      trickle.remove_prefix(1);
      nextByte += interval;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      w.closedAfter = since(start);
      return w;
    }
    w.received.append(buffer, static_cast<std::size_t>(n));
  }
  return w;
}

const std::string helloRequest = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string helloResponse =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-type: text/plain\r\n"
    "Content-Length: 5\r\n\r\nhello";

// ---- connections that close without an answer

struct ClosingCase {
  const char* name;
  const char* timeout;          // --timeout
  std::string before;           // sent whole first; the clock starts once its answer is read
  std::string trickle;          // then sent one byte every 300 ms
  std::optional<int> closesMs;  // about when the server ends it; nothing: it stays open 2 s
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class ClosingTest : public ServerFixture, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingTest, ServerEndsTheConnectionAfterItsTimeoutWithoutAByte) {
  const ClosingCase& c = GetParam();
  tree.file("a.txt", "hello");
  startServer({"--timeout", c.timeout});
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  if (!c.before.empty()) {
    ASSERT_TRUE(client.send(c.before));
    ASSERT_EQ(client.readBytes(helloResponse.size()), helloResponse);
  }
  auto limit = c.closesMs ? std::chrono::milliseconds(*c.closesMs * 4) : 2000ms;
  Watched w = watch(client.fd(), c.trickle, 300ms, limit);
  EXPECT_EQ(w.received, "");
  if (!c.closesMs) {
    EXPECT_FALSE(w.closedAfter);
    return;
  }
  ASSERT_TRUE(w.closedAfter) << "still open after " << limit.count() << " ms";
  EXPECT_GE(w.closedAfter->count(), *c.closesMs * 8 / 10);
  EXPECT_LE(w.closedAfter->count(), *c.closesMs * 5 / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosingTest,
    ::testing::Values(
        ClosingCase{"Silent", "1", "", "", 1000},
        // A byte every 300 ms would keep an idle rule happy for ever; the head's own deadline
        // counts from its first byte.
        ClosingCase{"TrickledHead", "1", "", helloRequest, 1000},
        ClosingCase{"TrickledBlankLines", "1", "", std::string(20, '\n'), 1000},
        ClosingCase{"IdleAfterAnAnsweredRequest", "1", helloRequest, "", 1000},
        ClosingCase{"TimeoutZeroKeepsASilentConnection", "0", "", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- readers of a large file

class ReaderTest : public ServerFixture {
 protected:
  static constexpr std::size_t bigSize = 64 << 20;

  void SetUp() override {
    tree.file("big.bin", std::string(bigSize, 'z'));
    startServer({"--timeout", "1"});
  }
};

TEST_F(ReaderTest, AReaderThatStopsIsClosedAndItsDescriptorsGo) {
  // The first connection on each worker sets up what stays (the name lookup's own thread).
  for (int i = 0; i < 4; ++i) exchange("GET /missing HTTP/1.1\r\n\r\n", nullptr, 200ms);
  int start = steadyCount(server->pid());

  int fd = smallWindowClient(port);
  ASSERT_GE(fd, 0);
  std::string request = "GET /big.bin HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  auto sent = Clock::now();
  // The socket and the open file, until the server gives up on the reader.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(openDescriptors(server->pid()), start + 2);
  ASSERT_TRUE(settlesAt(server->pid(), start, 6s));
  auto closedAfter = since(sent);
  EXPECT_GE(closedAfter.count(), 800);
  EXPECT_LE(closedAfter.count(), 4000);

  // What reaches the reader now is what was already on its way, then the end.
  Watched w = watch(fd, "", 0ms, 5s);
  EXPECT_TRUE(w.closedAfter);
  EXPECT_LT(w.received.size(), bigSize);
  close(fd);
}

TEST_F(ReaderTest, ASlowButSteadyReaderIsNotClosed) {
  int fd = smallWindowClient(port);
  ASSERT_GE(fd, 0);
  std::string request = "GET /big.bin HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // 16 KiB every 50 ms for four timeouts: far slower than the server could send, never idle.
  auto start = Clock::now();
  std::size_t got = 0;
  bool ended = false;
  while (since(start) < 4s && !ended) {
    std::this_thread::sleep_for(50ms);
    std::size_t want = 16 * 1024;
    while (want > 0) {
      char buffer[16 * 1024];
      ssize_t n = recv(fd, buffer, want, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      want -= static_cast<std::size_t>(n);
    }
  }
  EXPECT_FALSE(ended) << "closed after " << since(start).count() << " ms, " << got << " bytes";
  EXPECT_GT(got, std::size_t{1} << 20);
  close(fd);
}

// A client that asks for a large file and then never reads: the response stops moving once the
// buffers on both sides are full, and the server gives the client up one timeout later, or a
// short while after a stop has begun, whatever the timeout.
class StalledReaderTest : public ServerFixture {
 protected:
  static constexpr std::size_t bigSize = 100 << 20;

  /// Starts the server with `options`, asks for the big file without reading, and returns the
  /// descriptor count the server goes back to once it has given the client up.
  int startStalledDownload(std::vector<std::string> options) {
    tree.file("big.bin", std::string(bigSize, 'z'));
    startServer(std::move(options));
    for (int i = 0; i < 4; ++i) exchange("GET /missing HTTP/1.1\r\n\r\n", nullptr, 200ms);
    int start = steadyCount(server->pid());
    client = std::make_unique<RawClient>(port);
    EXPECT_TRUE(client->send("GET /big.bin HTTP/1.1\r\n\r\n"));
    requested = Clock::now();
    // The socket and the open file, until the server gives up on the client.
    EXPECT_TRUE(server->waitForOutput("/big.bin\n"));
    EXPECT_TRUE(settlesAt(server->pid(), start + 2, 2s));
    return start;
  }

  std::unique_ptr<RawClient> client;
  Clock::time_point requested;
};

TEST_F(StalledReaderTest, IsClosedOneTimeoutAfterItStopped) {
  int start = startStalledDownload({"--timeout", "3"});
  ASSERT_TRUE(settlesAt(server->pid(), start, 10s));
  auto closedAfter = since(requested);
  // The buffers fill within a few milliseconds on a quiet machine (longer on a busy one); the
  // deadlines are looked at every 750 ms. Two timeouts, as a rule that restarts the wait once
  // the buffers are full would take, is well past the bound.
  EXPECT_GE(closedAfter.count(), 2900);
  EXPECT_LE(closedAfter.count(), 5000);
}

TEST_F(StalledReaderTest, DoesNotHoldAStoppingServerForItsTimeout) {
  int start = startStalledDownload({});  // the default timeout, a minute
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(openDescriptors(server->pid()), start + 2);
  auto signalled = Clock::now();
  server->signal(SIGTERM);
  EXPECT_EQ(server->waitExit(10s), 0);
  EXPECT_LE(since(signalled).count(), 6000);
  const std::string& out = server->output();
  ASSERT_GE(out.size(), 10u);
  EXPECT_EQ(out.substr(out.size() - 10), "Shutdown.\n") << out;
}

// ---- descriptors after connections that misbehave

class ChurnTest : public ServerFixture {};

TEST_F(ChurnTest, DescriptorsReturnToTheStartAfterResetsHalfRequestsAndStalls) {
  tree.file("a.txt", "hello");
  tree.file("big.bin", std::string(16 << 20, 'z'));
  startServer({"--timeout", "1"});
  for (int i = 0; i < 4; ++i) exchange(helloRequest, nullptr, 200ms);
  int start = steadyCount(server->pid());

  const std::string big = "GET /big.bin HTTP/1.1\r\n\r\n";
  std::vector<int> stalled;
  for (int i = 0; i < 300; ++i) {
    int fd = smallWindowClient(port);
    ASSERT_GE(fd, 0);
    switch (i % 3) {
      case 0: {
        // Resets in the middle of a download.
        ASSERT_EQ(::send(fd, big.data(), big.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(big.size()));
        char buffer[4096];
        ASSERT_GT(recv(fd, buffer, sizeof buffer, 0), 0);
        resetAndClose(fd);
        break;
      }
      case 1:
        // Sends half a request and goes.
        ASSERT_EQ(::send(fd, big.data(), big.size() / 2, MSG_NOSIGNAL),
                  static_cast<ssize_t>(big.size() / 2));
        close(fd);
        break;
      default:
        // Asks for the large file and reads nothing; the server's deadline ends it.
        ASSERT_EQ(::send(fd, big.data(), big.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(big.size()));
        stalled.push_back(fd);
    }
  }
  // The server is still answering others meanwhile.
  EXPECT_EQ(exchange(helloRequest, nullptr, 300ms), helloResponse);
  EXPECT_TRUE(settlesAt(server->pid(), start, 15s))
      << "open: " << openDescriptors(server->pid()) << ", at start: " << start;
  for (int fd : stalled) close(fd);
  EXPECT_TRUE(settlesAt(server->pid(), start, 2s));
}

// ---- a malformed request behind a download

TEST_F(ChurnTest, AMalformedRequestBehindADownloadEndsTheFileReadOnceTheClientGoes) {
  // Holes read fast, but gigabytes of them still take seconds.
  tree.file("sparse.bin", "");
  std::filesystem::resize_file(tree.path() + "/sparse.bin", std::uintmax_t{16} << 30);
  startServer({"--timeout", "0"});
  for (int i = 0; i < 4; ++i) exchange("GET /missing HTTP/1.1\r\n\r\n", nullptr, 200ms);
  int start = steadyCount(server->pid());

  // The download was asked for before the malformed line, so it is still owed and flows; the
  // file is read only as fast as the client takes it, and let go as soon as the client goes.
  {
    RawClient client(port);
    ASSERT_TRUE(client.send("GET /sparse.bin HTTP/1.1\r\n\r\nGARBAGE\r\n\r\n"));
    EXPECT_EQ(client.readBytes(1 << 20).size(), std::size_t{1} << 20);
    linger hard{1, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  EXPECT_TRUE(settlesAt(server->pid(), start, 1s))
      << "open: " << openDescriptors(server->pid()) << ", at start: " << start;
}

// ---- a client that pipelines requests and never reads the answers

TEST_F(ChurnTest, PipeliningWithoutReadingIsHeldBackNotBuffered) {
  tree.file("a.txt", "hello");
  startServer({"--timeout", "0"});  // no deadline comes to the rescue here
  for (int i = 0; i < 4; ++i) exchange("GET /missing HTTP/1.1\r\n\r\n", nullptr, 200ms);
  int descriptors = steadyCount(server->pid());
  int fd = smallWindowClient(port);
  ASSERT_GE(fd, 0);
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += helloRequest;
  // The server must stop taking requests once their answers back up: sending then stalls. A
  // server that kept reading would take them as fast as they come, answers piling up in it.
  auto start = Clock::now();
  auto lastProgress = start;
  std::size_t sent = 0;
  while (since(start) < 10s && since(lastProgress) < 1s) {
    ssize_t n = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      lastProgress = Clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_GE(since(lastProgress), 1s) << sent << " bytes of requests taken in 10 s";
  EXPECT_LT(sent, std::size_t{64} << 20);
  // Others are answered meanwhile.
  for (int i = 0; i < 4; ++i) {
    auto t = Clock::now();
    std::string got = exchange(helloRequest, nullptr, 300ms);
    EXPECT_EQ(got, helloResponse) << since(t).count() << " ms";
  }
  // Muted and throttled as it is, the connection still notices that its peer has gone.
  resetAndClose(fd);
  EXPECT_TRUE(settlesAt(server->pid(), descriptors, 1s))
      << "open: " << openDescriptors(server->pid()) << ", at start: " << descriptors;
}

// ---- the closing rule: no input after the decision, no wait for the peer

/// Times `request`'s path appears as a printed line in `output`.
int linesFor(const std::string& output, const std::string& path) {
  int count = 0;
  std::string line = "\n" + path + "\n";
  for (std::size_t at = 0; (at = output.find(line, at)) != std::string::npos; ++count) ++at;
  return count;
}

/// Answers of `response` in `got`.
std::size_t answers(const std::string& got, const std::string& response) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = got.find(response, at)) != std::string::npos; ++count) {
    at += response.size();
  }
  return count;
}

class ClosingRuleTest : public ServerFixture {};

// What follows input the server has refused is never buffered: a client sends lines as fast as
// it can behind a malformed request, up to 256 MiB or until the server ends the connection.
TEST_F(ClosingRuleTest, LinesAfterAMalformedRequestAreNeverBuffered) {
  tree.file("a.txt", "hello");
  startServer({"--timeout", "0"});
  struct Case {
    const char* name;
    std::string first;
  };
  const Case cases[] = {{"malformed line first", "GARBAGE\r\n"},
                        {"a valid request, then a malformed line", helloRequest + "GARBAGE\r\n"}};
  std::string lines;
  while (lines.size() < (1 << 20)) lines += std::string(60, 'x') + "\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long before = statusKiB(server->pid(), "VmRSS");
    long peak = before;
    RawClient client(port);
    ASSERT_TRUE(client.send(c.first));
    std::size_t sent = 0;
    auto start = Clock::now();
    while (sent < (std::size_t{256} << 20) && since(start) < 20s) {
      pollfd p{client.fd(), POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::send(client.fd(), lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server has gone
      if (n > 0) sent += static_cast<std::size_t>(n);
      peak = std::max(peak, statusKiB(server->pid(), "VmRSS"));
    }
    peak = std::max(peak, statusKiB(server->pid(), "VmRSS"));
    EXPECT_LT(peak, before + (32 << 10)) << sent << " bytes sent";
  }
  EXPECT_EQ(exchange(helloRequest, nullptr, 300ms), helloResponse);
}

// Blank lines before a request line are a head like any other: with no deadline at all, a
// flood of them is cut off at the head's cap instead of being read for ever.
TEST_F(ClosingRuleTest, EndlessBlankLinesAreCutOffWithoutADeadline) {
  startServer({"--timeout", "0"});
  RawClient client(port);
  std::string blank;
  while (blank.size() < (1 << 16)) blank += "\r\n";
  std::size_t sent = 0;
  bool ended = false;
  auto start = Clock::now();
  while (!ended && sent < (std::size_t{256} << 20) && since(start) < 20s) {
    pollfd p{client.fd(), POLLOUT | POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buffer[256];
      ended = recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
      continue;
    }
    ssize_t n = ::send(client.fd(), blank.data(), blank.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(ended) << sent << " bytes of blank lines taken";
}

// The peer is never waited for: clients that have what they asked for and then hold their
// sockets, or that leave behind input the server refused, cost it no descriptor afterwards.
TEST_F(ClosingRuleTest, DepartedAndLingeringClientsLeaveNoDescriptorWithoutADeadline) {
  tree.file("small.txt", "small");
  startServer({"--timeout", "0"}, {"20"});  // at most 20 connections
  const std::string get = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string closing = "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 4; ++i) exchange("GET /missing HTTP/1.1\r\n\r\n", nullptr, 200ms);
  int start = steadyCount(server->pid());
  struct Case {
    const char* name;
    int clients;
    std::string sent;
    bool shutdownAfterSending;  // then read to the end and close
    std::size_t answers;
  };
  const Case cases[] = {
      // Four requests, a malformed line and more bytes, then the sending side shut down.
      {"departed after a malformed line", 25,
       get + get + get + get + "GARBAGE\r\n" + std::string(2048, 'y'), true, 4},
      // Answered, closed by the server, and the clients keep their sockets open.
      {"lingering after Connection: close", 50, closing, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(std::make_unique<RawClient>(port, 5s));
      ASSERT_TRUE(clients.back()->send(c.sent));
      if (c.shutdownAfterSending) clients.back()->shutdownSend();
    }
    for (auto& client : clients) {
      bool closed = false;
      std::string got = client->readAll(&closed);
      EXPECT_TRUE(closed);
      EXPECT_EQ(answers(got, "\r\n\r\nsmall"), c.answers);
      if (c.shutdownAfterSending) client.reset();
    }
    EXPECT_TRUE(settlesAt(server->pid(), start, 1s))
        << "open: " << openDescriptors(server->pid()) << ", at start: " << start;
    RawClient fresh(port, 2s);
    ASSERT_TRUE(fresh.send(get));
    EXPECT_EQ(fresh.readBytes(12), "HTTP/1.1 200");
  }
}

TEST_F(ClosingRuleTest, RequestsAfterConnectionCloseAreNeitherHandledNorPrinted) {
  tree.file("a.txt", "hello");
  tree.file("b.txt", "other");
  startServer({"--timeout", "0"});
  std::string burst = "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 100; ++i) burst += "GET /b.txt HTTP/1.1\r\n\r\n";
  bool closed = false;
  std::string got = exchange(burst, &closed, 2s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answers(got, "HTTP/1.1 200 OK"), 1u);
  EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos);
  // A later exchange's line shows that everything before it has been printed.
  EXPECT_EQ(exchange(helloRequest, nullptr, 300ms), helloResponse);
  ASSERT_TRUE(server->waitForOutput("/a.txt\n/a.txt\n"));
  EXPECT_EQ(linesFor(server->output(), "/b.txt"), 0) << server->output();
}

// ---- request bodies

TEST_F(ClosingRuleTest, ATrickledBodyIsCutOffAndASteadyOneIsNot) {
  tree.file("small.txt", "small");
  startServer({"--timeout", "2"});
  const std::string answer = "\r\n\r\nsmall";

  // One byte every 500 ms of a body announced at a gigabyte: closed within twice the timeout,
  // unanswered, as its body never ended.
  RawClient trickler(port);
  ASSERT_TRUE(trickler.send("POST /small.txt HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n"));
  Watched w = watch(trickler.fd(), std::string(40, 'b'), 500ms, 12s);
  EXPECT_EQ(w.received, "");
  ASSERT_TRUE(w.closedAfter) << "still open";
  EXPECT_LE(w.closedAfter->count(), 4000);

  // 64 KiB a second for 6 s, three times the timeout: taken whole, then the connection goes on.
  constexpr std::size_t rate = 64 * 1024;
  constexpr std::size_t total = 6 * rate;
  RawClient uploader(port);
  ASSERT_TRUE(uploader.send("POST /small.txt HTTP/1.1\r\nContent-Length: " + std::to_string(total) +
                            "\r\n\r\n"));
  std::string piece(rate / 8, 'u');
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(125 * sent / piece.size()));
    ASSERT_TRUE(uploader.send(piece)) << "cut off after " << sent << " bytes";
  }
  ASSERT_TRUE(uploader.send("GET /small.txt HTTP/1.1\r\n\r\n"));
  std::string got;
  while (answers(got, answer) < 2) {
    std::string more = uploader.readBytes(1);
    if (more.empty()) break;
    got += more;
  }
  EXPECT_EQ(answers(got, answer), 2u) << got;
}

// ---- stopping

TEST_F(ClosingRuleTest, SigtermWithClientsThatNeverCloseExitsPromptly) {
  tree.file("a.txt", "hello");
  startServer({"--timeout", "0"});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->send(helloRequest));
    ASSERT_EQ(idle.back()->readBytes(helloResponse.size()), helloResponse);
  }
  RawClient half(port);
  ASSERT_TRUE(half.send("GET /half.txt HTTP/1.1\r\nHost:"));
  std::this_thread::sleep_for(100ms);
  auto signalled = Clock::now();
  server->signal(SIGTERM);
  // None of the clients closes or reads anything more meanwhile.
  EXPECT_EQ(server->waitExit(2s), 0);
  EXPECT_LE(since(signalled).count(), 2000);
  const std::string& out = server->output();
  ASSERT_GE(out.size(), 10u);
  EXPECT_EQ(out.substr(out.size() - 10), "Shutdown.\n") << out;
  EXPECT_EQ(linesFor(out, "/half.txt"), 0) << out;
}

// A head that began before the signal and ends after it is dropped unprinted, while a download
// in progress keeps the server running and completes.
TEST_F(ClosingRuleTest, AHeadCompletedAfterSigtermIsNeitherPrintedNorHandled) {
  std::string big(4 << 20, 'z');
  tree.file("big.bin", big);
  tree.file("late.txt", "late");
  startServer({"--timeout", "0"});
  int reader = smallWindowClient(port);
  ASSERT_GE(reader, 0);
  std::string request = "GET /big.bin HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(reader, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(server->waitForOutput("/big.bin\n"));
  RawClient late(port);
  ASSERT_TRUE(late.send("GET /late.txt HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  server->signal(SIGTERM);
  std::this_thread::sleep_for(700ms);
  late.send("\r\n");  // may fail: the server may have closed it already
  bool lateClosed = false;
  EXPECT_EQ(late.readAll(&lateClosed), "");

  Watched download = watch(reader, "", 0ms, 20s);
  close(reader);
  ASSERT_TRUE(download.closedAfter);
  auto body = download.received.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(download.received.size() - body - 4, big.size());
  EXPECT_EQ(server->waitExit(2s), 0);
  const std::string& out = server->output();
  EXPECT_EQ(linesFor(out, "/late.txt"), 0) << out;
  EXPECT_EQ(out.substr(out.size() - 10), "Shutdown.\n") << out;
}

}  // namespace
}  // namespace troupe::testing
