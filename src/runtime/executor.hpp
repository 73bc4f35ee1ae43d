#pragma once

namespace troupe::runtime {

class EventLoop;

/// Names one worker's loop: an actor lives on exactly one, and its mailbox is that loop's queue.
/// A plain handle, copied freely; the loop outlives every executor that names it.
class Executor {
 public:
  explicit Executor(EventLoop& loop) : loop_(&loop) {}

  /// The loop this executor names.
  EventLoop& loop() const { return *loop_; }

  friend bool operator==(const Executor&, const Executor&) = default;

 private:
  EventLoop* loop_;
};

}  // namespace troupe::runtime
