#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>

namespace troupe::runtime {

/// A runtime for tests: one context that the test runs step by step on its own thread, so the
/// order of messages is deterministic.
class TestRuntime final : public Runtime {
 public:
  Executor nextExecutor() override { return io_.get_executor(); }
  std::size_t workerCount() const override { return 1; }

  /// Runs at most one queued message; returns how many ran (0 or 1).
  std::size_t step() {
    Running running(*this);
    io_.restart();
    return io_.poll_one();
  }

  /// Runs queued messages, including those they queue, until none is left.
  std::size_t runAll() {
    Running running(*this);
    io_.restart();
    return io_.poll();
  }

  /// Runs messages until `done()` holds or `timeout` has passed; for tests on real sockets.
  template <class Pred>
  bool runUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      Running running(*this);
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }

 private:
  // Marks the test's thread as running this runtime's context for the scope.
  struct Running {
    explicit Running(TestRuntime& rt) : previous(detail::currentContext) {
      detail::currentContext = &rt.io_;
    }
    ~Running() { detail::currentContext = previous; }
    Context* previous;
  };

  std::size_t pendingMessages() const override { return io_.pending(); }

  Context io_{*this};
};

}  // namespace troupe::runtime
