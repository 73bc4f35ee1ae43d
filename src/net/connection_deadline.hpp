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
/// must see some activity. Plain data, written and read only in the owning stream's turns; the
/// time is always given by the caller, so the rules run on any clock.
struct ConnectionDeadline {
  using Clock = std::chrono::steady_clock;

  /// The slowest pace, in bytes a second, at which a request body may keep arriving.
  static constexpr std::uint64_t MinBodyRate = 1024;

  Clock::duration timeout{};
  Clock::time_point lastReceived{};  // the latest bytes received
  Clock::time_point lastSent{};      // the latest send progress, or when bytes became pending
  std::optional<Clock::time_point> receiveBy;    // input in progress must be complete by then
  std::optional<Clock::time_point> bodyCheckAt;  // a body in progress: its pace is looked at then
  std::uint64_t bodyBytes = 0;   // received since the body's pace was last looked at
  Clock::time_point probedAt{};  // when the system's send queue was last looked at
  int queuedAtProbe = 0;         // the bytes it held then

  /// What one look at the deadlines decided: give the connection up, or look again at `next`.
  struct Verdict {
    bool closeHard = false;
    Clock::time_point next{};
  };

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

  /// Input this end held back is taken again at `now`: that was no delay of the peer's, so what
  /// is still in progress gets at least the full timeout from now.
  void resumed(Clock::time_point now) {
    if (receiveBy) receiveBy = std::max(*receiveBy, now + timeout);
    if (bodyCheckAt) startBody(now);
  }

  /// A look at the deadlines at `now`, when the stream's wait for them ends. `sending` and
  /// `receiving` as for due; `queuedBytes()` tells how many bytes the system still holds unsent,
  /// and is asked only once a rule has come due. A body that came too slowly over the last
  /// timeout is given up on whatever else is due; bytes the system holds are a response still
  /// in progress, whichever rule came due, as long as the peer keeps taking them.
  template <class QueuedBytes>
  Verdict look(Clock::time_point now, bool sending, bool receiving, QueuedBytes&& queuedBytes) {
    if (receiving && bodyCheckAt && *bodyCheckAt <= now && !bodyKeptPace(now)) return {true, {}};
    Clock::time_point at = due(sending, receiving);
    if (now < at) return {false, at};
    int queued = queuedBytes();
    bool inputLate = receiving && receiveBy && *receiveBy <= now;
    if (queued > 0 && !inputLate && peerStillTaking(queued, now)) {
      return {false, due(sending, receiving)};
    }
    return {true, {}};
  }

  /// The time by which the connection must have moved on. `sending`: bytes are pending to send.
  /// `receiving`: the stream is taking input, so a receiveBy applies.
  Clock::time_point due(bool sending, bool receiving) const {
    Clock::time_point at = dueWithoutBody(sending, receiving);
    return receiving && bodyCheckAt ? std::min(at, *bodyCheckAt) : at;
  }

 private:
  // The system wakes a writer only once a good share of the socket's send buffer is free again,
  // and the last bytes of a response sit in that buffer after the last send completed; so a peer
  // that reads slowly but steadily can go longer than the timeout without a send completing. The
  // bytes the system still holds (`queued`) tell: fewer than at the last look, with no send
  // completing in between, mean the peer is taking them. The first look after a send completed
  // only starts the count, and gives the peer the timeout once more.
  bool peerStillTaking(int queued, Clock::time_point now) {
    bool counting = probedAt == lastSent;
    bool taking = !counting || queued < queuedAtProbe;
    queuedAtProbe = queued;
    if (!taking) return false;
    lastSent = now;
    probedAt = now;
    return true;
  }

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
