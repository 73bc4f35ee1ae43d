#pragma once

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace troupe::runtime {

/// Gives the heap's free memory back to the system once a busy spell is over. The allocator keeps
/// what a burst of traffic freed (response pieces for hundreds of slow readers, say) for reuse,
/// so without this a server that carried one burst stays that large for good. Fed by the pool's
/// supervising thread with the running count of messages handled; it never trims while the
/// workers are busy, and trims once per busy spell.
class HeapTrimmer {
 public:
  using Clock = std::chrono::steady_clock;

  /// The span over which the message rate is taken.
  static constexpr std::chrono::seconds window{1};
  /// A window with at least this many messages makes a busy spell.
  static constexpr std::uint64_t busyRate = 10000;
  /// The spell is over once a window carries less than 1/quietFactor of its busiest.
  static constexpr std::uint64_t quietFactor = 20;

  /// A trimmer that calls `trim` (by default malloc_trim) when a busy spell ends.
  explicit HeapTrimmer(std::function<void()> trim = [] { ::malloc_trim(0); })
      : trim_(std::move(trim)) {}

  /// Takes the count of messages handled so far at `now`; true when it trimmed.
  bool observe(std::uint64_t total, Clock::time_point now) {
    if (!started_) {
      started_ = true;
      windowStart_ = now;
      windowTotal_ = total;
      return false;
    }
    if (now - windowStart_ < window) return false;
    std::uint64_t rate = total - windowTotal_;
    windowStart_ = now;
    windowTotal_ = total;
    peak_ = std::max(peak_, rate);
    if (peak_ < busyRate || rate * quietFactor >= peak_) return false;
    peak_ = 0;
    trim_();
    return true;
  }

 private:
  std::function<void()> trim_;
  bool started_ = false;
  Clock::time_point windowStart_{};
  std::uint64_t windowTotal_ = 0;
  std::uint64_t peak_ = 0;  // the busiest window since the last trim
};

}  // namespace troupe::runtime
