#pragma once

#include <asio/basic_waitable_timer.hpp>
#include <asio/execution_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "runtime/runtime.hpp"

namespace troupe::net {

class TcpStream;

/// The one timer of a worker context for the deadlines of every connection living there. Each
/// connection that keeps deadlines holds a slot with the time it next wants to look at them;
/// every tick the sweep sends a message to those whose time has come. A connection thereby costs
/// a slot rather than a timer and a pending wait of its own. Used only from its context.
class DeadlineSweep final : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;

  static asio::execution_context::id id;

  explicit DeadlineSweep(asio::execution_context& context);

  /// The sweep of the context behind `executor`, made on first use.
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

  void shutdown() override;
  void arm();
  void onTick(const std::error_code& ec);
  void moveLastInto(std::uint32_t slot);

  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, runtime::Executor> timer_;
  std::vector<Slot> slots_;
  Clock::duration tick_ = std::chrono::seconds(1);
  bool armed_ = false;
  bool down_ = false;
};

}  // namespace troupe::net
