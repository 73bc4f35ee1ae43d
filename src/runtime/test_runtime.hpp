#pragma once

#include "runtime/event_loop.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>

namespace troupe::runtime {

/// A runtime for tests: one loop that the test runs step by step on its own thread, so the
/// order of messages is deterministic.
class TestRuntime final : public Runtime {
 public:
  // The test's thread counts as the one loop awake.
  TestRuntime() { loopWakes(); }
  ~TestRuntime() override { awaitOutsideSenders(); }

  Executor nextExecutor() override { return loop_.executor(); }
  std::size_t workerCount() const override { return 1; }
  Executor executorAt(std::size_t) const override { return loop_.executor(); }

  /// Runs at most one queued message, timer or readiness report; returns how many ran (0 or 1).
  std::size_t step() {
    Running running(*this);
    return loop_.runOne(EventLoop::Clock::duration::zero());
  }

  /// Runs what is ready, including what that queues, until nothing is left.
  std::size_t runAll() {
    Running running(*this);
    return loop_.runReady();
  }

  /// Runs turns until `done()` holds or `timeout` has passed; for tests on real sockets.
  template <class Pred>
  bool runUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      Running running(*this);
      loop_.runOne(std::chrono::milliseconds(10));
    }
    return done();
  }

 private:
  // Marks the test's thread as running this runtime's loop for the scope; what the scope's turns
  // hold for other loops (there are none here, but a test may post to a pool) goes as it ends.
  struct Running {
    explicit Running(TestRuntime& rt) : previous(detail::currentLoop) {
      detail::currentLoop = &rt.loop_;
    }
    ~Running() {
      detail::handOver();
      detail::currentLoop = previous;
    }
    EventLoop* previous;
  };
  friend struct Running;

  std::size_t pendingMessages() const override { return loop_.queuedHere(); }

  EventLoop loop_{*this};
};

}  // namespace troupe::runtime
