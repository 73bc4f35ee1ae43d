#include "e2e/server_fixture.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace troupe::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

/// Open descriptors of process `pid`.
int openDescriptors(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

/// Waits (bounded) until `pid` holds `count` descriptors; true when it does.
bool settlesAt(pid_t pid, int count, std::chrono::milliseconds limit = 10s) {
  auto start = Clock::now();
  while (since(start) < limit) {
    if (openDescriptors(pid) == count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return openDescriptors(pid) == count;
}

/// The descriptor count of `pid` once it has held still for half a second (bounded).
int steadyCount(pid_t pid) {
  int last = openDescriptors(pid);
  auto stableSince = Clock::now();
  for (auto start = Clock::now(); since(start) < 5s && since(stableSince) < 500ms;) {
    std::this_thread::sleep_for(20ms);
    int now = openDescriptors(pid);
    if (now != last) stableSince = Clock::now();
    last = now;
  }
  return last;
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

TEST_F(ChurnTest, AMalformedRequestBehindADownloadEndsTheFileRead) {
  // Holes read fast, but gigabytes of them still take seconds.
  tree.file("sparse.bin", "");
  std::filesystem::resize_file(tree.path() + "/sparse.bin", std::uintmax_t{16} << 30);
  startServer({"--timeout", "0"});
  for (int i = 0; i < 4; ++i) exchange("GET /missing HTTP/1.1\r\n\r\n", nullptr, 200ms);
  int start = steadyCount(server->pid());

  RawClient client(port);
  ASSERT_TRUE(client.send("GET /sparse.bin HTTP/1.1\r\n\r\nGARBAGE\r\n\r\n"));
  // The connection is closing and takes no more writes: its socket stays until the client
  // goes, but the file is let go at once instead of being read to its end for nothing.
  EXPECT_TRUE(settlesAt(server->pid(), start + 1, 1s))
      << "open: " << openDescriptors(server->pid()) << ", at start: " << start;
}

// ---- a client that pipelines requests and never reads the answers

TEST_F(ChurnTest, PipeliningWithoutReadingIsHeldBackNotBuffered) {
  tree.file("a.txt", "hello");
  startServer({"--timeout", "0"});  // no deadline comes to the rescue here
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
  resetAndClose(fd);
}

}  // namespace
}  // namespace troupe::testing
