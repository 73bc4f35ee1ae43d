#include "net/net_test_support.hpp"

#include <sys/resource.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

namespace troupe::net::testing {
namespace {

using namespace std::chrono_literals;

// ---- listening

TEST_F(ListeningFixture, ReportsListeningWithTheLoopbackAddressAndClosesOnce) {
  acceptor =
      TcpAcceptor::create(rt, std::make_unique<RecordingListen>(log), "0.0.0.0", "0", 0, 64, 16384);
  ASSERT_TRUE(rt.runUntil([&] { return log->listening == 1; }));
  EXPECT_EQ(log->notListening, 0);
  auto text = addressToText(log->address, false, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->host, "127.0.0.1");
  EXPECT_NE(log->address.port(), 0);
  EXPECT_EQ(rt.noisyCount(), 1u);

  acceptor->dispose();
  acceptor->dispose();
  ASSERT_TRUE(rt.runUntil([&] { return rt.noisyCount() == 0; }));
  rt.runAll();
  EXPECT_EQ(log->closed, 1);
}

TEST_F(ListeningFixture, NotListeningWhenTheServiceCannotBeUsed) {
  listen();  // takes a port, so that a second acceptor cannot bind it
  for (std::string service : {std::string("no-such-service"), std::to_string(port)}) {
    auto failedLog = std::make_shared<ListenLog>();
    auto failed = TcpAcceptor::create(rt, std::make_unique<RecordingListen>(failedLog), "127.0.0.1",
                                      service, 0, 64, 16384);
    ASSERT_TRUE(rt.runUntil([&] { return failedLog->notListening == 1; })) << service;
    failed->dispose();
    rt.runAll();
    EXPECT_EQ(failedLog->listening, 0);
    EXPECT_EQ(failedLog->closed, 0);
    EXPECT_EQ(rt.noisyCount(), 1u);  // only the first acceptor's subscription
  }
}

// ---- the connection limit

struct LimitCase {
  std::uint64_t limit;
  std::size_t acceptedFirst;       // of three clients
  std::size_t acceptedAfterClose;  // once the first connection has closed
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << "limit " << c.limit;
}

class ConnectionLimit : public ListeningFixture, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ConnectionLimit, WaitingClientsAreServedAsConnectionsClose) {
  listen(GetParam().limit);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send("hi " + std::to_string(i)));
    ASSERT_TRUE(acceptStreams(std::min<std::size_t>(i + 1, GetParam().acceptedFirst)));
  }
  runFor(100ms);
  ASSERT_EQ(log->streams.size(), GetParam().acceptedFirst);

  clients[0]->closeNow();
  ASSERT_TRUE(rt.runUntil([&] { return stream(0).closed == 1; }));
  ASSERT_TRUE(acceptStreams(GetParam().acceptedAfterClose));
  runFor(100ms);
  ASSERT_EQ(log->streams.size(), GetParam().acceptedAfterClose);
  // A client that waited is served on the connection it made, with the bytes it sent then.
  for (std::size_t i = 0; i < log->streams.size(); ++i) {
    ASSERT_TRUE(rt.runUntil([&] { return stream(i).bytes == "hi " + std::to_string(i); }))
        << "stream " << i << " got '" << stream(i).bytes << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, ConnectionLimit,
                         ::testing::Values(LimitCase{0, 3, 3}, LimitCase{1, 1, 2},
                                           LimitCase{2, 2, 3}),
                         [](const auto& info) {
                           return "Limit" + std::to_string(info.param.limit);
                         });

TEST_F(ListeningFixture, DisposeWhilePausedReleasesTheListener) {
  listen(1);
  RawClient first(port);
  ASSERT_TRUE(acceptStreams(1));
  RawClient second(port);  // waits in the listen backlog
  runFor(50ms);
  ASSERT_EQ(rt.noisyCount(), 2u);  // the acceptor and the one stream

  acceptor->dispose();
  ASSERT_TRUE(rt.runUntil([&] { return rt.noisyCount() == 1; }));
  EXPECT_EQ(log->closed, 1);
  std::string got;
  ASSERT_TRUE(readUntil(second, got, [&] { return second.ended; }));  // refused by the close

  // The open connection is not affected and still closes normally; nothing more is accepted.
  first.closeNow();
  ASSERT_TRUE(rt.runUntil([&] { return rt.noisyCount() == 0; }));
  EXPECT_EQ(stream(0).closed, 1);
  EXPECT_EQ(log->connected, 1);
}

TEST_F(ListeningFixture, RefusedConnectionIsClosedAndAcceptingGoesOn) {
  listen();
  log->refuse = true;
  RawClient refused(port);
  std::string got;
  ASSERT_TRUE(readUntil(refused, got, [&] { return refused.ended; }));
  EXPECT_EQ(log->connected, 1);
  EXPECT_TRUE(log->streams.empty());

  log->refuse = false;
  RawClient served(port);
  ASSERT_TRUE(served.send("x"));
  ASSERT_TRUE(acceptStreams(1));
  ASSERT_TRUE(rt.runUntil([&] { return stream(0).bytes == "x"; }));
}

// ---- bursts

struct BurstCase {
  const char* name;
  std::uint64_t limit;
  std::size_t clients;    // connected while the acceptor waits, before it runs at all
  std::size_t firstTurn;  // connections its first turn takes
};

void PrintTo(const BurstCase& c, std::ostream* os) {
  *os << c.name;
}

class AcceptBurst : public ListeningFixture, public ::testing::WithParamInterface<BurstCase> {};

// Clients that connect together are taken in the acceptor's first turn, each counted against
// the limit; those past the limit wait in the backlog, and past the most one turn takes the
// rest come in the turns that follow.
TEST_P(AcceptBurst, OneWakeUpTakesEveryWaitingConnectionUpToTheLimit) {
  const BurstCase& c = GetParam();
  listen(c.limit);
  rt.runAll();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < c.clients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->connected());
  }
  // Every handshake is complete, so each connection is in the listen queue.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt.step(), 1u);
  EXPECT_EQ(log->connected, static_cast<int>(c.firstTurn));
  std::size_t total = c.limit == 0 ? c.clients : std::min<std::size_t>(c.limit, c.clients);
  ASSERT_TRUE(acceptStreams(total));
  runFor(100ms);
  EXPECT_EQ(log->streams.size(), total);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptBurst,
    ::testing::Values(BurstCase{"UpToTheLimit", 5, 8, 5},
                      BurstCase{"MoreThanOneTurnTakes", 0, TcpAcceptor::MaxAcceptsPerTurn + 20,
                                TcpAcceptor::MaxAcceptsPerTurn}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- accept failures

// CPU time this process has used.
std::chrono::microseconds cpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<std::chrono::microseconds>(us(usage.ru_utime) +
                                                               us(usage.ru_stime));
}

// Lowers the descriptor limit so that no descriptor can be made, for the object's lifetime.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit full = saved_;
    full.rlim_cur = static_cast<rlim_t>(lowestFree);
    ok_ = setrlimit(RLIMIT_NOFILE, &full) == 0 && ::dup(0) < 0;
  }
  ~FullDescriptorTable() { restore(); }
  bool ok() const { return ok_; }
  void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

class AcceptFailure : public ListeningFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(AcceptFailure, FullDescriptorTableRestsAndRecovers) {
  const bool recover = GetParam();
  listen();
  RawClient client(port);  // made before the table fills; waits in the backlog
  ASSERT_TRUE(client.send("x"));
  FullDescriptorTable table;
  ASSERT_TRUE(table.ok());

  // Nothing is checked until the table is usable again: reporting a failure may need descriptors.
  auto cpuBefore = cpuTime();
  runFor(400ms);
  auto cpuUsed = cpuTime() - cpuBefore;
  int connectedWhileFull = log->connected;
  std::size_t noisyWhileFull = rt.noisyCount();
  bool releasedWhileFull = false;
  if (!recover) {
    // Closing while resting must still let go of the listener's subscription.
    acceptor->dispose();
    releasedWhileFull = rt.runUntil([&] { return rt.noisyCount() == 0; });
  }
  table.restore();

  EXPECT_EQ(connectedWhileFull, 0);
  EXPECT_EQ(noisyWhileFull, 1u);  // still listening
  // Retrying at once would keep a core busy for the whole time.
  EXPECT_LT(cpuUsed, 200ms);
  if (recover) {
    ASSERT_TRUE(acceptStreams(1));
    ASSERT_TRUE(rt.runUntil([&] { return stream(0).bytes == "x"; }));
  } else {
    EXPECT_TRUE(releasedWhileFull);
    EXPECT_EQ(log->closed, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptFailure, ::testing::Bool(), [](const auto& info) {
  return info.param ? "Recovers" : "DisposedWhileResting";
});

TEST_F(ListeningFixture, BrokenListenerIsReportedEndsAcceptingAndReleasesItsSubscription) {
  listen();
  int fd = listenerOn(port);
  ASSERT_GE(fd, 0);
  // Takes the socket out of the listening state under the acceptor: accept then fails for good.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_TRUE(rt.runUntil([&] { return rt.noisyCount() == 0; }));
  EXPECT_EQ(log->connected, 0);
  // Its owner learns that nothing more will be accepted, once; a later dispose adds nothing.
  EXPECT_EQ(log->notListening, 1);
  acceptor->dispose();
  rt.runAll();
  EXPECT_EQ(log->notListening, 1);
  EXPECT_EQ(log->closed, 0);
}

}  // namespace
}  // namespace troupe::net::testing
