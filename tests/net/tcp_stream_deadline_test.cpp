#include <memory>
#include <string>
#include <vector>

#include "net/deadline_sweep.hpp"
#include "net/net_test_support.hpp"

namespace troupe::net::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto timeout = 300ms;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// ---- many connections on one worker

TEST_F(ListeningFixture, ConnectionsThatCloseEarlyLeaveTheOthersTheirDeadlines) {
  listen(0, timeout);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<RawClient>(port));
  ASSERT_TRUE(acceptStreams(clients.size()));
  auto& sweep = DeadlineSweep::of(stream(0).stream->executor());
  EXPECT_EQ(sweep.size(), clients.size());
  // The first and the fourth go early: other connections move into their places.
  for (int i : {0, 3}) clients[i]->closeNow();
  ASSERT_TRUE(rt.runUntil([&] { return stream(0).closed == 1 && stream(3).closed == 1; }));
  EXPECT_EQ(sweep.size(), clients.size() - 2);
  auto start = Clock::now();
  ASSERT_TRUE(rt.runUntil(
      [&] {
        for (std::size_t i = 0; i < clients.size(); ++i) {
          if (stream(i).closed != 1) return false;
        }
        return true;
      },
      3 * timeout));
  EXPECT_GE(since(start), timeout / 2);
  EXPECT_EQ(sweep.size(), 0u);
}

// ---- idle

struct IdleCase {
  const char* name;
  std::chrono::milliseconds timeout;
  bool closes;
};

void PrintTo(const IdleCase& c, std::ostream* os) {
  *os << c.name;
}

class IdleStream : public ListeningFixture, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleStream, ClosesHardAfterTheTimeoutAndLetsGoOfTheStream) {
  listen(0, GetParam().timeout);
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  std::weak_ptr<TcpStream> weak = s.stream;
  s.stream.reset();
  auto start = Clock::now();
  std::string got;
  bool closed = readUntil(
      client, got, [&] { return s.closed == 1 && client.ended; }, 3 * timeout);
  EXPECT_EQ(closed, GetParam().closes);
  EXPECT_EQ(got, "");
  if (!GetParam().closes) {
    EXPECT_EQ(s.closed, 0);
    client.closeNow();
    ASSERT_TRUE(rt.runUntil([&] { return s.closed == 1; }));
  } else {
    EXPECT_GE(since(start), timeout * 8 / 10);
  }
  // The hard close cancels the timer's wait at once: nothing holds the stream once the socket's
  // last completion and the final notification have run.
  ASSERT_TRUE(rt.runUntil([&] { return rt.noisyCount() == 1; }));
  rt.runAll();
  EXPECT_TRUE(weak.expired());
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleStream,
                         ::testing::Values(IdleCase{"WithTimeout", timeout, true},
                                           IdleCase{"ZeroKeepsNoDeadline", 0ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- input in progress

struct TrickleCase {
  const char* name;
  bool setDeadline;  // the notify sets a receive deadline at the first byte
  bool closes;
};

void PrintTo(const TrickleCase& c, std::ostream* os) {
  *os << c.name;
}

class Trickle : public ListeningFixture, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(Trickle, ReceiveDeadlineIsNotPutOffByLaterBytes) {
  listen(0, timeout);
  RawClient client(port);
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  Clock::time_point firstByte{};
  s.onReceived = [&](TcpStream& st) {
    if (firstByte != Clock::time_point{}) return;
    firstByte = Clock::now();
    if (GetParam().setDeadline) st.setReceiveDeadline(firstByte + st.timeout());
  };
  // One byte every 100 ms: each would put off the idle rule on its own.
  auto lastSend = Clock::now() - 1s;
  std::string got;
  bool closed = readUntil(
      client, got,
      [&] {
        if (since(lastSend) >= 100ms && !client.ended) {
          client.send("x");
          lastSend = Clock::now();
        }
        return s.closed == 1;
      },
      4 * timeout);
  EXPECT_EQ(closed, GetParam().closes);
  if (closed) {
    EXPECT_GE(since(firstByte), timeout * 8 / 10);
    EXPECT_GT(s.bytes.size(), 1u);  // bytes kept coming, and did not save it
  } else {
    EXPECT_GE(s.bytes.size(), 8u);
    client.closeNow();
    ASSERT_TRUE(rt.runUntil([&] { return s.closed == 1; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Trickle,
                         ::testing::Values(TrickleCase{"HeadDeadline", true, true},
                                           TrickleCase{"IdleRuleAlone", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- sending

struct ReaderCase {
  const char* name;
  std::size_t bytesPerRead;  // taken every 20 ms; 0 for a reader that stops
  bool closes;
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class Reader : public ListeningFixture, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(Reader, AStalledReaderIsClosedAndASteadyOneIsNot) {
  listen(0, timeout);
  RawClient client(port, {.receiveBuffer = 4096});
  ASSERT_TRUE(acceptStreams(1));
  StreamLog& s = stream(0);
  constexpr std::size_t total = 2 << 20;
  for (int i = 0; i < 2; ++i) {
    s.stream->write(net::ByteSequence(std::string(total / 2, static_cast<char>('a' + i))));
  }
  // A steady reader takes 800 KB/s: the whole of it takes several timeouts, and the system wakes
  // the stream's sends far less often than the reader reads.
  auto start = Clock::now();
  auto lastRead = start;
  std::string got;
  bool done = rt.runUntil(
      [&] {
        if (GetParam().bytesPerRead > 0 && since(lastRead) >= 20ms) {
          client.readAvailable(got, GetParam().bytesPerRead);
          lastRead = Clock::now();
        }
        return s.closed == 1 || got.size() == total;
      },
      10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(s.closed == 1, GetParam().closes);
  if (GetParam().closes) {
    EXPECT_GE(since(start), timeout * 8 / 10);
    EXPECT_LT(got.size(), total);
    // The unsent rest is dropped with a reset, not left queued for the peer.
    client.readAvailable(got, total);
    EXPECT_TRUE(client.ended);
    EXPECT_LT(got.size(), total);
  } else {
    EXPECT_EQ(got.size(), total);
    EXPECT_EQ(got.find('b'), total / 2);
    client.closeNow();
    ASSERT_TRUE(rt.runUntil([&] { return s.closed == 1; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Reader,
                         ::testing::Values(ReaderCase{"Stops", 0, true},
                                           ReaderCase{"Steady", 16 * 1024, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace troupe::net::testing
