#include "runtime/runtime.hpp"
#include "runtime/test_runtime.hpp"
#include "runtime/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace troupe::runtime {
namespace {

// Records every message it receives, in the order handled.
class Recorder : public Actor<Recorder> {
 public:
  using Actor::Actor;
  void note(int value) { post(&Recorder::onNote, value); }
  // Queues `value` and, while handling it, a self-message `value + 1000`.
  void noteThenSelf(int value) { post(&Recorder::onNoteThenSelf, value); }
  std::vector<int> seen;

 private:
  void onNote(int value) { seen.push_back(value); }
  void onNoteThenSelf(int value) {
    seen.push_back(value);
    note(value + 1000);
  }
};

TEST(RuntimeOrder, SelfMessageQueuesBehindWaitingMessages) {
  TestRuntime rt;
  auto r = std::make_shared<Recorder>(rt.nextExecutor());
  r->noteThenSelf(1);
  r->note(2);
  r->note(3);
  rt.runAll();
  EXPECT_EQ(r->seen, (std::vector<int>{1, 2, 3, 1001}));
}

TEST(RuntimeOrder, PostNeverRunsInlineFromOwnThread) {
  TestRuntime rt;
  auto r = std::make_shared<Recorder>(rt.nextExecutor());
  bool ranInline = false;
  post(rt.nextExecutor(), [&] {
    r->note(7);
    ranInline = !r->seen.empty();
  });
  rt.runAll();
  EXPECT_FALSE(ranInline);
  EXPECT_EQ(r->seen, std::vector<int>{7});
}

// A busy actor that keeps sending itself messages must not starve another actor on its thread.
class Spinner : public Actor<Spinner> {
 public:
  using Actor::Actor;
  void spin(int left) { post(&Spinner::onSpin, left); }
  int turns = 0;
  int turnsWhenOtherRan = -1;

 private:
  void onSpin(int left) {
    ++turns;
    if (left > 0) spin(left - 1);
  }
};

TEST(RuntimeFairness, BusyActorLetsOthersRunWithinTheTurnBound) {
  TestRuntime rt;
  auto spinner = std::make_shared<Spinner>(rt.nextExecutor());
  spinner->spin(10'000);
  post(rt.nextExecutor(), [&] { spinner->turnsWhenOtherRan = spinner->turns; });
  rt.runAll();
  EXPECT_EQ(spinner->turns, 10'001);
  ASSERT_GE(spinner->turnsWhenOtherRan, 0);
  EXPECT_LE(spinner->turnsWhenOtherRan, 100);
}

// Sends numbered messages to a recorder living on another worker thread.
class Sender : public Actor<Sender> {
 public:
  Sender(Executor ex, std::shared_ptr<Recorder> to) : Actor(std::move(ex)), to_(std::move(to)) {}
  void go(int count) { post(&Sender::onGo, count); }

 private:
  void onGo(int count) {
    for (int i = 0; i < count; ++i) to_->note(i);
  }
  std::shared_ptr<Recorder> to_;
};

TEST(WorkerPoolTest, PerSenderOrderAcrossThreadsAndTermination) {
  WorkerPool pool(2);
  auto recorder = std::make_shared<Recorder>(pool.executorAt(1));
  auto sender = std::make_shared<Sender>(pool.executorAt(0), recorder);
  constexpr int count = 20'000;
  sender->go(count);
  ASSERT_TRUE(pool.run());  // returns by itself once nothing is left
  ASSERT_EQ(recorder->seen.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(recorder->seen[i], i);
}

TEST(WorkerPoolTest, NoisySubscriptionKeepsProgramAliveUntilReleased) {
  WorkerPool pool(2);
  std::atomic<bool> released{false};
  std::thread releaser;
  post(pool.executorAt(0), [&] {
    pool.addNoisy();
    // Held by something outside any actor for a while, as a socket would be.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      post(pool.executorAt(1), [&] {
        released = true;
        pool.removeNoisy();
      });
    });
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool.run());
  auto elapsed = std::chrono::steady_clock::now() - start;
  releaser.join();
  EXPECT_TRUE(released.load());
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  EXPECT_EQ(pool.noisyCount(), 0u);
}

TEST(WorkerPoolTest, IdleWorkerStillRunsALateCrossThreadMessage) {
  WorkerPool pool(2);
  std::atomic<int> lateRuns{0};
  std::thread outside;
  post(pool.executorAt(0), [&] {
    pool.addNoisy();
    outside = std::thread([&] {
      // Worker 1 has had nothing to do for a while; the message must still run, even though
      // the subscription goes right after it was posted.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      post(pool.executorAt(1), [&] { lateRuns.fetch_add(1); });
      pool.removeNoisy();
    });
  });
  ASSERT_TRUE(pool.run());
  outside.join();
  EXPECT_EQ(lateRuns.load(), 1);
}

TEST(WorkerPoolTest, ManyRoundTripsBetweenThreadsAllComplete) {
  WorkerPool pool(2);
  std::atomic<int> hops{0};
  // A message that bounces between the two workers 2,000 times.
  std::function<void(int)> hop = [&](int left) {
    hops.fetch_add(1);
    if (left > 0) post(pool.executorAt(left % 2), [&hop, left] { hop(left - 1); });
  };
  post(pool.executorAt(0), [&] { hop(2000); });
  ASSERT_TRUE(pool.run());
  EXPECT_EQ(hops.load(), 2001);
}

TEST(RuntimeWork, CountsQueuedMessagesAndSubscriptions) {
  TestRuntime rt;
  auto r = std::make_shared<Recorder>(rt.nextExecutor());
  EXPECT_EQ(rt.outstanding(), 0u);
  r->note(1);
  r->noteThenSelf(2);
  EXPECT_EQ(rt.outstanding(), 2u);
  rt.addNoisy();
  EXPECT_EQ(rt.step(), 1u);
  EXPECT_EQ(rt.outstanding(), 2u);
  rt.runAll();  // the self-message counts from its post until it has run
  EXPECT_EQ(rt.outstanding(), 1u);
  rt.removeNoisy();
  EXPECT_EQ(rt.outstanding(), 0u);
}

// A sends X to C on its own worker, then has B on another worker send Y to C, and stays in its
// turn a while longer, time enough for B to send Y if the message reached B at once. Y was sent
// because of a message sent after X, so X comes first either way.
TEST(WorkerPoolOrder, AMessageIsNotOvertakenByOneItLedTo) {
  WorkerPool pool(2);
  auto c = std::make_shared<Recorder>(pool.executorAt(0));
  std::atomic<bool> ySent{false};
  post(pool.executorAt(0), [&] {
    c->note(1);
    post(pool.executorAt(1), [&] {
      c->note(2);
      ySent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  ASSERT_TRUE(pool.run());
  EXPECT_TRUE(ySent.load());
  EXPECT_EQ(c->seen, (std::vector<int>{1, 2}));
}

// Two workers, each in a turn at the same moment, send each other a message and then have
// nothing left to do. What each holds for the other must still go: neither may wait for the
// other to go first.
TEST(WorkerPoolOrder, MessagesHeldForEachOtherAllArrive) {
  WorkerPool pool(2);
  std::atomic<int> arrived{0};
  std::barrier bothInTurn(2);
  for (std::size_t w = 0; w < 2; ++w) {
    post(pool.executorAt(w), [&, w] {
      post(pool.executorAt(1 - w), [&] { arrived.fetch_add(1); });
      bothInTurn.arrive_and_wait();
    });
  }
  ASSERT_TRUE(pool.run());
  EXPECT_EQ(arrived.load(), 2);
}

// Many senders on eight workers. Each round a sender tells the collector `direct`, then starts a
// chain of hops over other workers whose last hop tells the collector `via`; then it sends itself
// the next round. The collector checks that every `via` follows its `direct` and that each
// sender's `direct`s come in round order.
class Collector : public Actor<Collector> {
 public:
  using Actor::Actor;
  void direct(int sender, int round) { post(&Collector::onDirect, sender, round); }
  void via(int sender, int round) { post(&Collector::onVia, sender, round); }
  std::map<int, int> lastDirect;
  int violations = 0;
  int vias = 0;

 private:
  void onDirect(int sender, int round) {
    auto it = lastDirect.find(sender);
    if ((it == lastDirect.end() ? -1 : it->second) != round - 1) ++violations;
    lastDirect[sender] = round;
  }
  void onVia(int sender, int round) {
    auto it = lastDirect.find(sender);
    if (it == lastDirect.end() || it->second < round) ++violations;
    ++vias;
  }
};

class Hop : public Actor<Hop> {
 public:
  Hop(Executor ex, std::vector<std::shared_ptr<Hop>>& hops, std::shared_ptr<Collector> to)
      : Actor(std::move(ex)), hops_(hops), to_(std::move(to)) {}
  void pass(int sender, int round, int left) { post(&Hop::onPass, sender, round, left); }

 private:
  void onPass(int sender, int round, int left) {
    if (left == 0) {
      to_->via(sender, round);
      return;
    }
    hops_[static_cast<std::size_t>(sender * 7 + round * 3 + left) % hops_.size()]->pass(
        sender, round, left - 1);
  }
  std::vector<std::shared_ptr<Hop>>& hops_;
  std::shared_ptr<Collector> to_;
};

class ChainSender : public Actor<ChainSender> {
 public:
  ChainSender(Executor ex, int id, std::vector<std::shared_ptr<Hop>>& hops,
              std::shared_ptr<Collector> to)
      : Actor(std::move(ex)), id_(id), hops_(hops), to_(std::move(to)) {}
  void start(int rounds) { post(&ChainSender::onRound, 0, rounds); }

 private:
  void onRound(int round, int rounds) {
    to_->direct(id_, round);
    hops_[static_cast<std::size_t>(id_ + round) % hops_.size()]->pass(id_, round,
                                                                      (id_ + round) % 4);
    if (round + 1 < rounds) post(&ChainSender::onRound, round + 1, rounds);
  }
  int id_;
  std::vector<std::shared_ptr<Hop>>& hops_;
  std::shared_ptr<Collector> to_;
};

TEST(WorkerPoolOrder, CausalOrderHoldsUnderManyWorkers) {
  constexpr int workers = 8;
  constexpr int senders = 16;
  constexpr int rounds = 400;
  WorkerPool pool(workers);
  auto collector = std::make_shared<Collector>(pool.executorAt(3));
  std::vector<std::shared_ptr<Hop>> hops;
  for (int i = 0; i < 2 * workers; ++i) {
    hops.push_back(
        std::make_shared<Hop>(pool.executorAt(static_cast<std::size_t>(i)), hops, collector));
  }
  std::vector<std::shared_ptr<ChainSender>> chainSenders;
  for (int id = 0; id < senders; ++id) {
    chainSenders.push_back(std::make_shared<ChainSender>(
        pool.executorAt(static_cast<std::size_t>(id)), id, hops, collector));
    chainSenders.back()->start(rounds);
  }
  ASSERT_TRUE(pool.run());
  EXPECT_EQ(collector->violations, 0);
  EXPECT_EQ(collector->vias, senders * rounds);
  EXPECT_EQ(collector->lastDirect.size(), static_cast<std::size_t>(senders));
}

// Many producers, one consumer: producers on every worker (more workers than the machine has
// CPUs) and on threads outside the pool post numbered messages to one consumer, some quiet, some
// not. Each sender's messages must arrive in order, none lost, and a message relayed through
// another worker after a direct one must arrive behind it.
class Tally : public Actor<Tally> {
 public:
  Tally(Executor ex, int senders) : Actor(std::move(ex)), last_(senders, -1), relayed_(senders, -1) {}
  void direct(int sender, int n) { post(&Tally::onDirect, sender, n); }
  void directQuiet(int sender, int n) { postQuiet(&Tally::onDirect, sender, n); }
  void relayed(int sender, int n) { post(&Tally::onRelayed, sender, n); }
  int violations = 0;
  int received = 0;

 private:
  void onDirect(int sender, int n) {
    if (last_[sender] != n - 1) ++violations;
    last_[sender] = n;
    ++received;
  }
  void onRelayed(int sender, int n) {
    // Sent after the direct message n, through another worker.
    if (last_[sender] < n || relayed_[sender] >= n) ++violations;
    relayed_[sender] = n;
    ++received;
  }
  std::vector<int> last_;
  std::vector<int> relayed_;
};

class Relay : public Actor<Relay> {
 public:
  Relay(Executor ex, std::shared_ptr<Tally> to) : Actor(std::move(ex)), to_(std::move(to)) {}
  void pass(int sender, int n) { post(&Relay::onPass, sender, n); }

 private:
  void onPass(int sender, int n) { to_->relayed(sender, n); }
  std::shared_ptr<Tally> to_;
};

class Producer : public Actor<Producer> {
 public:
  Producer(Executor ex, int id, std::shared_ptr<Tally> to, std::shared_ptr<Relay> relay)
      : Actor(std::move(ex)), id_(id), to_(std::move(to)), relay_(std::move(relay)) {}
  void start(int count) { post(&Producer::onBurst, 0, count); }

 private:
  // Bursts of a few messages per turn, then a turn of its own for the next burst, so that the
  // posts of many producers interleave on every worker.
  void onBurst(int from, int count) {
    int end = std::min(from + 7, count);
    for (int n = from; n < end; ++n) {
      if (n % 3 == 0) {
        to_->directQuiet(id_, n);
      } else {
        to_->direct(id_, n);
      }
      if (n % 5 == 0) relay_->pass(id_, n);
    }
    if (end < count) post(&Producer::onBurst, end, count);
  }
  int id_;
  std::shared_ptr<Tally> to_;
  std::shared_ptr<Relay> relay_;
};

TEST(WorkerPoolOrder, ManyProducersOneConsumerKeepOrderPerSender) {
  const std::size_t workers = std::thread::hardware_concurrency() + 2;
  constexpr int inPool = 48;
  constexpr int outside = 3;
  constexpr int count = 3000;
  WorkerPool pool(workers);
  auto tally = std::make_shared<Tally>(pool.executorAt(0), inPool + outside);
  std::vector<std::shared_ptr<Relay>> relays;
  for (std::size_t w = 0; w < workers; ++w) {
    relays.push_back(std::make_shared<Relay>(pool.executorAt(w), tally));
  }
  std::vector<std::shared_ptr<Producer>> producers;
  for (int id = 0; id < inPool; ++id) {
    auto at = static_cast<std::size_t>(id) % workers;
    producers.push_back(std::make_shared<Producer>(pool.executorAt(at), id, tally,
                                                   relays[(at + 1) % workers]));
    producers.back()->start(count);
  }
  // Senders outside the pool post straight into the consumer's Inbox while it runs; a
  // subscription keeps the program alive until they are done.
  pool.addNoisy();
  std::atomic<int> outsideDone{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < outside; ++t) {
    threads.emplace_back([&, id = inPool + t] {
      for (int n = 0; n < count; ++n) tally->direct(id, n);
      if (outsideDone.fetch_add(1) + 1 == outside) pool.removeNoisy();
    });
  }
  ASSERT_TRUE(pool.run());
  for (auto& t : threads) t.join();
  EXPECT_EQ(tally->violations, 0);
  int relayedEach = (count + 4) / 5;
  EXPECT_EQ(tally->received, (inPool + outside) * count + inPool * relayedEach);
}

TEST(WorkerPoolTest, NoWorkersCannotStart) {
  WorkerPool pool(0);
  EXPECT_FALSE(pool.run());
}

}  // namespace
}  // namespace troupe::runtime
