#include "runtime/runtime.hpp"
#include "runtime/test_runtime.hpp"
#include "runtime/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

TEST(WorkerPoolTest, NoWorkersCannotStart) {
  WorkerPool pool(0);
  EXPECT_FALSE(pool.run());
}

}  // namespace
}  // namespace troupe::runtime
