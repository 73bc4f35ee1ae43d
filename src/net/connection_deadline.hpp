#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace troupe::net {

/// When a connection that has stopped moving is to be closed, worked out from the times its
/// stream records. Three rules, each allowing `timeout`: a response with bytes still to send must
/// make sending progress; input in progress (a request's head) must be complete by the time its
/// reader set; and a connection with neither must see some activity. Plain data, written and read
/// only in the owning stream's turns.
struct ConnectionDeadline {
  using Clock = std::chrono::steady_clock;

  Clock::duration timeout{};
  Clock::time_point lastReceived{};  // the latest bytes received
  Clock::time_point lastSent{};      // the latest send progress, or when bytes became pending
  std::optional<Clock::time_point> receiveBy;  // input in progress must be complete by then

  /// The time by which the connection must have moved on. `sending`: bytes are pending to send.
  /// `receiving`: the stream is taking input, so a receiveBy applies.
  Clock::time_point due(bool sending, bool receiving) const {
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
