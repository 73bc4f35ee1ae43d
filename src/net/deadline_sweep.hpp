#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "runtime/event_loop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace troupe::net {

class TcpStream;

/// The one timer of a worker loop for the deadlines of every connection living there. Each
/// connection that keeps deadlines holds a slot with the time it next wants to look at them;
/// every tick the sweep sends a message to those whose time has come. A connection thereby costs
/// a slot rather than a timer and a pending wait of its own. Used only on its loop's thread.
class DeadlineSweep final : public runtime::EventLoop::Service {
 public:
  using Clock = std::chrono::steady_clock;

  /// The sweep of the loop behind `executor`; made by the loop on first use.
  explicit DeadlineSweep(const runtime::Executor& executor);
  ~DeadlineSweep() override;

  /// The sweep of the loop behind `executor`, made on first use.
  static DeadlineSweep& of(const runtime::Executor& executor);

  /// Takes `stream` on, to be woken at `at`, with ticks no further apart than `tick`; returns
  /// the stream's slot.
  std::uint32_t add(const std::shared_ptr<TcpStream>& stream, Clock::time_point at,
                    Clock::duration tick);

  /// The stream in `slot` is next woken at `at`, and not before.
  void wakeAt(std::uint32_t slot, Clock::time_point at) { slots_[slot].at = at; }

  /// Lets go of the stream in `slot`.
  void remove(std::uint32_t slot);

  /// Streams taken on and not let go of.
  std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    std::weak_ptr<TcpStream> stream;
    Clock::time_point at;
  };

  void arm();
  void onTick();
  void moveLastInto(std::uint32_t slot);

  runtime::Timer timer_;
  std::vector<Slot> slots_;
  Clock::duration tick_ = std::chrono::seconds(1);
  bool armed_ = false;
  bool down_ = false;
};

}  // namespace troupe::net
