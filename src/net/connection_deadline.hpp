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
/// must see some activity. While the system holds bytes of a response, the connection is looked
/// at every `probeEvery`, so the bytes the peer takes are seen within that. Plain data, written
/// and read only in the owning stream's turns; the time is always given by the caller, so the
/// rules run on any clock.
struct ConnectionDeadline {
  using Clock = std::chrono::steady_clock;

  /// The slowest pace, in bytes a second, at which a request body may keep arriving.
  static constexpr std::uint64_t MinBodyRate = 1024;

  /// Whatever the timeout, a stopping server gives a response that stops moving no longer.
  static constexpr Clock::duration StoppingTimeout = std::chrono::seconds(5);

  Clock::duration timeout{};
  Clock::duration probeEvery = std::chrono::seconds(1);  // the looks while bytes are held
  Clock::time_point lastReceived{};  // the latest bytes received
  Clock::time_point lastSent{};      // the latest send progress, or when bytes became pending
  std::optional<Clock::time_point> receiveBy;    // input in progress must be complete by then
  std::optional<Clock::time_point> bodyCheckAt;  // a body in progress: its pace is looked at then
  std::uint64_t bodyBytes = 0;   // received since the body's pace was last looked at
  std::optional<Clock::time_point> probedAt;  // when the system's send queue was counted from
  int queuedAtProbe = 0;                      // the bytes it held then
  Clock::time_point emptiedAt{};  // when the system was last found holding nothing of ours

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
  /// and is asked only while it may hold some that have not moved for a while. A body that came
  /// too slowly over the last timeout is given up on whatever else is due.
  template <class QueuedBytes>
  Verdict look(Clock::time_point now, bool sending, bool receiving, QueuedBytes&& queuedBytes) {
    if (receiving && bodyCheckAt && *bodyCheckAt <= now && !bodyKeptPace(now)) return {true, {}};
    bool holding = sending || lastSent > emptiedAt;
    if (holding && now - lastSent >= probeEvery) {
      probe(now, queuedBytes());
      holding = sending || lastSent > emptiedAt;
    }
    Clock::time_point at = due(sending || holding, receiving);
    if (now < at) return {false, holding ? std::min(at, nextProbe(now)) : at};
    // The send rule gives up only on a peer seen taking nothing for at least a probe's time, so
    // a count that only began at this look runs a little longer.
    bool inputLate = receiving && receiveBy && *receiveBy <= now;
    if (holding && !inputLate && lastSent + timeout == at && probedAt &&
        now - *probedAt < probeEvery) {
      return {false, *probedAt + probeEvery};
    }
    return {true, {}};
  }

  /// The server is stopping at `now`: no response waits longer than StoppingTimeout for its
  /// peer to move. Returns when to look next.
  Clock::time_point stopping(Clock::time_point now) {
    if (timeout == Clock::duration::zero() || timeout > StoppingTimeout) {
      timeout = StoppingTimeout;
    }
    probeEvery = std::min(probeEvery, timeout / 4);
    return now;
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
  // completing in between, mean the peer took some, and that counts as sending progress now.
  // Nothing held means the response is wholly with the peer.
  void probe(Clock::time_point now, int queued) {
    if (queued <= 0) {
      emptiedAt = now;
      probedAt.reset();
      return;
    }
    // probedAt is where the current count began: the first look after the latest progress.
    bool comparable = probedAt && *probedAt >= lastSent;
    if (comparable && queued >= queuedAtProbe) return;
    if (comparable) lastSent = now;
    probedAt = now;
    queuedAtProbe = queued;
  }

  Clock::time_point nextProbe(Clock::time_point now) const {
    Clock::time_point first = lastSent + probeEvery;
    return first > now ? first : now + probeEvery;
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
