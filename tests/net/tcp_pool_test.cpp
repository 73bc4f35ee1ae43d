// The transport on the real worker pool: an echo server built on it, its connections spread over
// two workers, with many clients at once.

#include "net/net_test_support.hpp"
#include "runtime/worker_pool.hpp"

#include <sys/resource.h>

#include <atomic>
#include <barrier>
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
  std::mutex mutex;
  std::map<std::thread::id, int> acceptedOn;  // connections started on each worker thread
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
    counters_->closed.fetch_add(1);
  }
  void throttled(TcpStream&) override {}

 private:
  std::shared_ptr<EchoCounters> counters_;
  TcpStream* stream_ = nullptr;
};

class EchoListen final : public ListenNotify {
 public:
  EchoListen(std::shared_ptr<EchoCounters> counters, std::promise<std::uint16_t> port)
      : counters_(std::move(counters)), port_(std::move(port)) {}

  void notListening(TcpAcceptor&) override { port_.set_value(0); }
  void listening(TcpAcceptor& acceptor) override {
    port_.set_value(acceptor.localAddress().port());
  }
  std::unique_ptr<ConnectionNotify> connected(TcpAcceptor&) override {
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
  std::uint64_t limit;
  int threads;          // client threads
  int connectionsEach;  // connections each thread holds open at once
  bool allOpenAtOnce;   // every connection is open before any closes
};

// Runs the echo server on a two-worker pool until every client is done and the acceptor is
// disposed; returns the number of client failures.
int runEcho(const EchoRun& run, const std::shared_ptr<EchoCounters>& counters) {
  runtime::WorkerPool pool(2);
  std::promise<std::uint16_t> portPromise;
  std::future<std::uint16_t> portFuture = portPromise.get_future();
  auto acceptor =
      TcpAcceptor::create(pool, std::make_unique<EchoListen>(counters, std::move(portPromise)),
                          "127.0.0.1", "0", run.limit, 64, 16384);
  std::atomic<int> failures{0};
  std::barrier allOpen(run.threads);
  std::vector<std::thread> clients;
  std::thread coordinator([&] {
    if (portFuture.wait_for(10s) != std::future_status::ready) {
      failures.fetch_add(1);
      acceptor->dispose();
      return;
    }
    std::uint16_t port = portFuture.get();
    for (int t = 0; t < run.threads; ++t) {
      clients.emplace_back([&, t] {
        std::vector<std::unique_ptr<RawClient>> open;
        for (int i = 0; i < run.connectionsEach; ++i) {
          open.push_back(std::make_unique<RawClient>(port));
          std::string message = "client " + std::to_string(t) + "/" + std::to_string(i) + "\n";
          if (!open.back()->connected() || !open.back()->send(message)) failures.fetch_add(1);
        }
        for (int i = 0; i < run.connectionsEach; ++i) {
          std::string expected = "client " + std::to_string(t) + "/" + std::to_string(i) + "\n";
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
      });
    }
    for (auto& c : clients) c.join();
    acceptor->dispose();
  });
  bool ran = pool.run();
  coordinator.join();
  if (!ran) failures.fetch_add(1);
  return failures.load();
}

TEST(EchoServer, ServesAThousandConcurrentConnections) {
  raiseDescriptorLimit();
  auto counters = std::make_shared<EchoCounters>();
  EchoRun run{0, 10, 100, true};
  EXPECT_EQ(runEcho(run, counters), 0);
  EXPECT_EQ(counters->accepted.load(), 1000);
  EXPECT_EQ(counters->closed.load(), 1000);
  EXPECT_EQ(counters->badCallbacks.load(), 0);
  // The acceptor spreads connections over the workers by their load: a worker busy all the time
  // counts its connections at most twice, so neither takes less than a third of them (a quarter
  // leaves room for the timing).
  ASSERT_EQ(counters->acceptedOn.size(), 2u);
  for (const auto& [thread, count] : counters->acceptedOn) EXPECT_GE(count, 250);
}

TEST(EchoServer, LimitedServerServesEveryWaitingClient) {
  auto counters = std::make_shared<EchoCounters>();
  // Each client thread holds one connection at a time; the rest wait in the backlog until a
  // connection closes on one worker and the acceptor, on its own, takes the next.
  EchoRun run{3, 12, 1, false};
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(runEcho(run, counters), 0);
  }
  EXPECT_EQ(counters->accepted.load(), 60);
  EXPECT_EQ(counters->closed.load(), 60);
  EXPECT_EQ(counters->badCallbacks.load(), 0);
}

}  // namespace
}  // namespace troupe::net::testing
