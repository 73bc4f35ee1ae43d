#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace troupe::net {

/// When a connection that has stopped moving is to be closed, worked out from the times its
/// stream records. Four rules, each allowing `timeout`: a response with bytes still to send must
/// make sending progress; input in progress (a request's head) must be complete by the time its
/// reader set; a request body that takes longer than the timeout must bring at least MinBodyRate
/// bytes a second over each timeout from its start; and a connection with none of these
/// must see some activity. Plain data, written and read only in the owning stream's turns.
struct ConnectionDeadline {
  using Clock = std::chrono::steady_clock;

  /// The slowest pace, in bytes a second, at which a request body may keep arriving.
  static constexpr std::uint64_t MinBodyRate = 1024;

  Clock::duration timeout{};
  Clock::time_point lastReceived{};  // the latest bytes received
  Clock::time_point lastSent{};      // the latest send progress, or when bytes became pending
  std::optional<Clock::time_point> receiveBy;  // input in progress must be complete by then
  std::optional<Clock::time_point> bodyCheckAt;  // a body in progress: its pace is looked at then
  std::uint64_t bodyBytes = 0;  // received since the body's pace was last looked at

  /// A body begins (or its pace is counted afresh, from `now`).
  void startBody(Clock::time_point now) {
    bodyCheckAt = now + timeout;
    bodyBytes = 0;
  }
  void endBody() { bodyCheckAt.reset(); }

  /// At bodyCheckAt: whether the body kept its pace over the timeout just past; the next
  /// timeout is counted from `now`. A body that ends sooner is never looked at.
  bool bodyKeptPace(Clock::time_point now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    bool kept = bodyBytes * 1000 >= MinBodyRate * static_cast<std::uint64_t>(ms);
    bodyBytes = 0;
    bodyCheckAt = now + timeout;
    return kept;
  }

  /// The time by which the connection must have moved on. `sending`: bytes are pending to send.
  /// `receiving`: the stream is taking input, so a receiveBy applies.
  Clock::time_point due(bool sending, bool receiving) const {
    Clock::time_point at = dueWithoutBody(sending, receiving);
    return receiving && bodyCheckAt ? std::min(at, *bodyCheckAt) : at;
  }

 private:
  Clock::time_point dueWithoutBody(bool sending, bool receiving) const {
    bool inputDue = receiving && receiveBy.has_value();
    if (sending) {
      // Bytes the peer keeps sending do not excuse it from taking what it asked for.
      Clock::time_point stalled = lastSent + timeout;
      return inputDue ? std::min(stalled, *receiveBy) : stalled;
    }
    // Input in progress is bound to its own time: bytes trickling in do not move it.
    if (inputDue) return *receiveBy;
    return std::max(lastReceived, lastSent) + timeout;
  }
};

}  // namespace troupe::net
