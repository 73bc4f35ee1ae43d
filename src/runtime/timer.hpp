#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "runtime/executor.hpp"

namespace troupe::runtime {

class EventLoop;

/// One wait for a point in time on a worker's loop, kept by the loop's own wait for readiness:
/// when the time comes the call runs in a turn of its own there. A cancelled wait never runs and
/// lets go of its call at once. Used only on its loop's thread.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  /// A timer on the loop behind `executor`.
  explicit Timer(const Executor& executor);
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Runs `fire` once `at` has come, in place of any wait already set.
  void waitUntil(Clock::time_point at, std::function<void()> fire);
  /// The same, `delay` from now.
  void waitFor(Clock::duration delay, std::function<void()> fire) {
    waitUntil(Clock::now() + delay, std::move(fire));
  }
  /// Ends the wait, if one is set, without running it.
  void cancel();
  /// A wait is set.
  bool waiting() const { return slot_ != NoSlot; }

 private:
  friend class EventLoop;
  static constexpr std::size_t NoSlot = static_cast<std::size_t>(-1);

  EventLoop* loop_;
  Clock::time_point at_{};
  std::size_t slot_ = NoSlot;  // place in the loop's heap of waits
  std::function<void()> fire_;
};

}  // namespace troupe::runtime
