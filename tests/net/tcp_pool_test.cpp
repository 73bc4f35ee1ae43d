// The transport on the real worker pool: an echo server built on it, its connections spread over
// two workers, with many clients at once.

#include "net/net_test_support.hpp"
#include "runtime/worker_pool.hpp"

#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace troupe::net::testing {
namespace {

using namespace std::chrono_literals;

struct EchoCounters {
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
  std::atomic<int> badCallbacks{0};  // a callback for a stream other than the one accepted
  std::atomic<int> open{0};          // taken by the acceptor and not yet closed
  std::atomic<int> mostOpen{0};
  std::mutex mutex;
  std::map<std::thread::id, int> acceptedOn;  // connections started on each worker thread
  std::map<std::thread::id, int> takenOn;     // connections accepted on each worker thread
};

// Sends back whatever it receives; closes when the peer ends its stream.
class EchoNotify final : public ConnectionNotify {
 public:
  explicit EchoNotify(std::shared_ptr<EchoCounters> counters) : counters_(std::move(counters)) {}

  void accepted(TcpStream& stream) override {
    stream_ = &stream;
    counters_->accepted.fetch_add(1);
    std::lock_guard lock(counters_->mutex);
    ++counters_->acceptedOn[std::this_thread::get_id()];
  }
  void unthrottled(TcpStream&) override {}
  bool received(TcpStream& stream, net::ByteSequence data, std::size_t) override {
    if (&stream != stream_) counters_->badCallbacks.fetch_add(1);
    stream.write(std::move(data));
    return true;
  }
  void closed(TcpStream& stream) override {
    if (&stream != stream_) counters_->badCallbacks.fetch_add(1);
    // Before the stream gives its place back to the acceptor, so `open` never runs ahead of the
    // acceptor's own count.
    counters_->open.fetch_sub(1);
    counters_->closed.fetch_add(1);
  }
  void throttled(TcpStream&) override {}

 private:
  std::shared_ptr<EchoCounters> counters_;
  TcpStream* stream_ = nullptr;
};

// Called on every worker that accepts, at once: everything it touches is atomic or locked.
class EchoListen final : public ListenNotify {
 public:
  EchoListen(std::shared_ptr<EchoCounters> counters, std::promise<std::uint16_t> port)
      : counters_(std::move(counters)), port_(std::move(port)) {}

  void notListening(TcpAcceptor&) override { port_.set_value(0); }
  void listening(TcpAcceptor& acceptor) override {
    port_.set_value(acceptor.localAddress().port());
  }
  std::unique_ptr<ConnectionNotify> connected(TcpAcceptor&) override {
    int now = counters_->open.fetch_add(1) + 1;
    int most = counters_->mostOpen.load();
    while (now > most && !counters_->mostOpen.compare_exchange_weak(most, now)) {
    }
    std::lock_guard lock(counters_->mutex);
    ++counters_->takenOn[std::this_thread::get_id()];
    return std::make_unique<EchoNotify>(counters_);
  }
  void closed(TcpAcceptor&) override {}

 private:
  std::shared_ptr<EchoCounters> counters_;
  std::promise<std::uint16_t> port_;
};

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

struct EchoRun {
  const char* name;
  std::size_t workers;
  std::uint64_t limit;
  int threads;          // client threads
  int connectionsEach;  // connections each thread holds open at once
  bool allOpenAtOnce;   // every connection is open before any closes
  int rounds = 1;       // times each thread opens and closes its connections, one after another
  bool busyHome = false;  // the acceptor's own worker runs without a break while clients connect
  int runs = 1;           // servers started and stopped, one after another
  int leastEach = 0;      // connections started on every worker, at least (0: not checked)
};

void PrintTo(const EchoRun& run, std::ostream* os) {
  *os << run.name;
}

// Runs the echo server on a pool of `run.workers` until every client is done and the acceptor is
// disposed; returns the number of client failures.
int runEcho(const EchoRun& run, const std::shared_ptr<EchoCounters>& counters) {
  runtime::WorkerPool pool(run.workers);
  std::promise<std::uint16_t> portPromise;
  std::future<std::uint16_t> portFuture = portPromise.get_future();
  auto acceptor =
      TcpAcceptor::create(pool, std::make_unique<EchoListen>(counters, std::move(portPromise)),
                          "127.0.0.1", "0", run.limit, 64, 16384);
  std::atomic<int> failures{0};
  std::atomic<bool> clientsDone{false};
  std::barrier allOpen(run.threads);
  std::vector<std::thread> clients;
  // Keeps the acceptor's worker from ever waiting, so that arrivals wake the other workers.
  auto spinUntil = std::chrono::steady_clock::now() + 30s;
  std::function<void()> spin = [&] {
    if (!clientsDone.load() && std::chrono::steady_clock::now() < spinUntil) {
      runtime::post(acceptor->executor(), spin);
    }
  };
  if (run.busyHome) runtime::post(acceptor->executor(), spin);
  std::thread coordinator([&] {
    if (portFuture.wait_for(10s) != std::future_status::ready) {
      failures.fetch_add(1);
      clientsDone.store(true);
      acceptor->dispose();
      return;
    }
    std::uint16_t port = portFuture.get();
    for (int t = 0; t < run.threads; ++t) {
      clients.emplace_back([&, t] {
        for (int round = 0; round < run.rounds; ++round) {
          std::vector<std::unique_ptr<RawClient>> open;
          auto message = [&](int i) {
            return "client " + std::to_string(t) + "/" + std::to_string(round) + "/" +
                   std::to_string(i) + "\n";
          };
          for (int i = 0; i < run.connectionsEach; ++i) {
            open.push_back(std::make_unique<RawClient>(port));
            if (!open.back()->connected() || !open.back()->send(message(i))) failures.fetch_add(1);
          }
          for (int i = 0; i < run.connectionsEach; ++i) {
            std::string expected = message(i);
            std::string got(expected.size(), '\0');
            // Blocking reads, bounded by the client's receive timeout.
            if (::recv(open[i]->fd(), got.data(), got.size(), MSG_WAITALL) !=
                    static_cast<ssize_t>(got.size()) ||
                got != expected) {
              failures.fetch_add(1);
            }
          }
          if (run.allOpenAtOnce) allOpen.arrive_and_wait();
          for (auto& client : open) {
            client->shutdownSend();
            char byte;
            // The server closes once it has seen our end: its end of stream follows.
            if (::recv(client->fd(), &byte, 1, 0) != 0) failures.fetch_add(1);
            client->closeNow();
          }
        }
      });
    }
    for (auto& c : clients) c.join();
    clientsDone.store(true);
    acceptor->dispose();
  });
  bool ran = pool.run();
  coordinator.join();
  if (!ran) failures.fetch_add(1);
  return failures.load();
}

class EchoServer : public ::testing::TestWithParam<EchoRun> {};

TEST_P(EchoServer, ServesEveryClientWithinTheLimitAndSpreadsTheConnections) {
  const EchoRun& run = GetParam();
  raiseDescriptorLimit();
  auto counters = std::make_shared<EchoCounters>();
  for (int i = 0; i < run.runs; ++i) EXPECT_EQ(runEcho(run, counters), 0);
  int total = run.threads * run.connectionsEach * run.rounds * run.runs;
  EXPECT_EQ(counters->accepted.load(), total);
  EXPECT_EQ(counters->closed.load(), total);
  EXPECT_EQ(counters->badCallbacks.load(), 0);
  EXPECT_EQ(counters->open.load(), 0);
  // Counted over every worker that accepts: never one past the limit, however they race.
  if (run.limit != 0) {
    EXPECT_LE(counters->mostOpen.load(), static_cast<int>(run.limit));
  }
  // With the acceptor's own worker never idle, the system hands arrivals to the others, which
  // take them themselves.
  if (run.busyHome) {
    EXPECT_GE(counters->takenOn.size(), 2u);
  }
  // Connections are spread by load: a worker busy all the time counts its connections at most
  // twice, so none takes less than half its share (less leaves room for the timing).
  if (run.leastEach != 0) {
    ASSERT_EQ(counters->acceptedOn.size(), run.workers);
    for (const auto& [thread, count] : counters->acceptedOn) EXPECT_GE(count, run.leastEach);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EchoServer,
    ::testing::Values(
        EchoRun{"AThousandConcurrentOnTwoWorkers", 2, 0, 10, 100, true, 1, false, 1, 250},
        EchoRun{"ABurstOfLongLivedOnFourWorkers", 4, 0, 8, 8, true, 1, false, 1, 8},
        // Each client thread holds one connection at a time; the rest wait in the backlog until
        // a connection closes on one worker and the acceptor, on its own, takes the next.
        EchoRun{"LimitedServesEveryWaitingClient", 2, 3, 12, 1, false, 1, false, 5, 0},
        EchoRun{"LimitKeptWhileFourWorkersAcceptAndClose", 4, 4, 12, 1, false, 25, true, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stopping with every worker watching the socket

struct StopLog {
  std::promise<std::uint16_t> port;
  std::atomic<int> closed{0};
  std::atomic<int> notListening{0};
};

class StopListen final : public ListenNotify {
 public:
  explicit StopListen(std::shared_ptr<StopLog> log) : log_(std::move(log)) {}

  void notListening(TcpAcceptor&) override { log_->notListening.fetch_add(1); }
  void listening(TcpAcceptor& acceptor) override {
    log_->port.set_value(acceptor.localAddress().port());
  }
  std::unique_ptr<ConnectionNotify> connected(TcpAcceptor&) override {
    return std::make_unique<EchoNotify>(std::make_shared<EchoCounters>());
  }
  void closed(TcpAcceptor&) override { log_->closed.fetch_add(1); }

 private:
  std::shared_ptr<StopLog> log_;
};

template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return done();
}

class StopOnFourWorkers : public ::testing::TestWithParam<bool> {};

// Disposed, or with its socket taken out of the listening state under it: the acceptor reports
// it once, refuses new clients from then on, leaves the open connection alone, and lets go of
// its subscription once every worker has let go of its watch, so the pool ends.
TEST_P(StopOnFourWorkers, ReportedOnceRefusesAtOnceAndReleasesTheListener) {
  const bool broken = GetParam();
  runtime::WorkerPool pool(4);
  auto log = std::make_shared<StopLog>();
  std::future<std::uint16_t> portFuture = log->port.get_future();
  auto acceptor =
      TcpAcceptor::create(pool, std::make_unique<StopListen>(log), "127.0.0.1", "0", 0, 64, 16384);
  bool echoed = false;
  bool stopSeen = false;
  bool refused = false;
  bool openEnded = false;
  std::thread coordinator([&] {
    if (portFuture.wait_for(10s) != std::future_status::ready) {
      acceptor->dispose();
      return;
    }
    std::uint16_t port = portFuture.get();
    RawClient open(port);
    echoed = open.send("x") && open.readBytes(1) == "x";
    if (broken) {
      int fd = listenerOn(port);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    } else {
      acceptor->dispose();
    }
    stopSeen = waitFor([&] { return (broken ? log->notListening : log->closed).load() == 1; });
    RawClient late(port);
    refused = !late.connected();
    // A dispose after a failure adds nothing.
    acceptor->dispose();
    open.shutdownSend();
    bool closed = false;
    open.readAll(&closed);
    openEnded = closed;
    open.closeNow();
  });
  EXPECT_TRUE(pool.run());
  coordinator.join();
  EXPECT_TRUE(echoed);
  EXPECT_TRUE(stopSeen);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(openEnded);
  EXPECT_EQ(log->closed.load(), broken ? 0 : 1);
  EXPECT_EQ(log->notListening.load(), broken ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopOnFourWorkers, ::testing::Bool(), [](const auto& info) {
  return info.param ? "ListenerBroken" : "Disposed";
});

}  // namespace
}  // namespace troupe::net::testing
