#include "net/deadline_sweep.hpp"

#include <algorithm>

#include "net/tcp_stream.hpp"

namespace troupe::net {

DeadlineSweep::DeadlineSweep(const runtime::Executor& executor) : timer_(executor) {}

// The loop is going: the streams left in slots go with it, and nothing is armed again.
DeadlineSweep::~DeadlineSweep() {
  down_ = true;
  timer_.cancel();
  slots_.clear();
}

DeadlineSweep& DeadlineSweep::of(const runtime::Executor& executor) {
  return executor.loop().service<DeadlineSweep>();
}

std::uint32_t DeadlineSweep::add(const std::shared_ptr<TcpStream>& stream, Clock::time_point at,
                                 Clock::duration tick) {
  slots_.push_back({stream, at});
  tick_ = std::min(tick_, tick);
  if (!armed_ && !down_) arm();
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

void DeadlineSweep::remove(std::uint32_t slot) {
  if (down_ || slot >= slots_.size()) return;
  moveLastInto(slot);
  // With nobody left the timer rests.
  if (slots_.empty() && armed_) {
    timer_.cancel();
    armed_ = false;
  }
}

// The last slot takes the place of `slot`, whose stream is gone or let go; the moved stream
// learns its new slot.
void DeadlineSweep::moveLastInto(std::uint32_t slot) {
  if (slot + 1 != slots_.size()) {
    slots_[slot] = std::move(slots_.back());
    if (auto moved = slots_[slot].stream.lock()) moved->sweepSlot_ = slot;
  }
  slots_.pop_back();
}

void DeadlineSweep::arm() {
  armed_ = true;
  timer_.waitFor(tick_, [this] { onTick(); });
}

void DeadlineSweep::onTick() {
  armed_ = false;
  if (down_) return;
  Clock::time_point now = Clock::now();
  // Backwards, so that a slot filled from the end has already been looked at.
  for (std::size_t i = slots_.size(); i-- > 0;) {
    Slot& slot = slots_[i];
    if (slot.at > now) continue;
    auto stream = slot.stream.lock();
    if (!stream) {
      // A stream that went without its hard close (only as a program is torn down).
      moveLastInto(static_cast<std::uint32_t>(i));
      continue;
    }
    // Not again until the stream says when.
    slot.at = Clock::time_point::max();
    stream->wake();
  }
  if (!slots_.empty()) arm();
}

}  // namespace troupe::net
