#include "net/tcp_stream.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "net/deadline_sweep.hpp"

// Deadlines: the times the stream records for ConnectionDeadline, the sweep's wake-ups and the
// hard close of a connection that has stopped moving. All of it runs in the TcpStream actor's
// turns.

namespace troupe::net {

void TcpStream::setReceiveDeadline(std::optional<Clock::time_point> deadline) {
  if (timed_ && !inputEnded_) deadline_.receiveBy = deadline;
}

void TcpStream::requireInputBy(std::optional<Clock::time_point> deadline) {
  post(&TcpStream::onRequireInputBy, deadline);
}

void TcpStream::onRequireInputBy(std::optional<Clock::time_point> deadline) {
  if (!connected_) return;
  setReceiveDeadline(deadline);
  // A deadline sooner than the one the sweep wakes the stream for is looked at in time.
  if (deadline) waitUntil(deadline_.due(sendQueue_.bytes() > 0, readable_ && !muted_));
}

void TcpStream::setBodyInProgress(bool inProgress) {
  if (!timed_) return;
  if (inProgress && !inputEnded_) {
    deadline_.startBody(Clock::now());
  } else {
    deadline_.endBody();
  }
}

// A stopping server waits only a short while on a response whose peer has stopped taking it,
// whatever the timeout, and also when deadlines were off.
void TcpStream::stopDeadlines() {
  if (!connected_) return;
  Clock::time_point now = Clock::now();
  Clock::time_point at = deadline_.stopping(now);
  if (timed_) {
    waitUntil(at);
    return;
  }
  deadline_.lastReceived = now;
  deadline_.lastSent = now;
  sweepSlot_ = DeadlineSweep::of(executor()).add(shared_from_this(), at, deadline_.probeEvery);
  timed_ = true;
}

void TcpStream::waitUntil(Clock::time_point at) {
  if (timed_) DeadlineSweep::of(executor()).wakeAt(sweepSlot_, at);
}

void TcpStream::wake() {
  post(&TcpStream::onTimer);
}

// The deadline only ever moves later than the time this wait was set for (every event sets its
// rule to at least its own time plus the timeout), so the wait never ends too late; when it ends
// early the connection has moved on, and it waits again until the current deadline.
void TcpStream::onTimer() {
  // A wake that was on its way as the connection closed hard finds nothing to do; a drain is
  // bound by its own timer (and closing under it could reset the answer still on its way).
  if (!connected_ || draining_) return;
  bool sending = sendQueue_.bytes() > 0;
  bool receiving = readable_ && !muted_ && !inputEnded_;
  auto verdict = deadline_.look(Clock::now(), sending, receiving, [this] {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
    return queued;
  });
  if (verdict.closeHard) {
    closeHardAtDeadline();
    return;
  }
  waitUntil(verdict.next);
}

// A deadline has passed: the connection closes hard, sending nothing more.
void TcpStream::closeHardAtDeadline() {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
  if (sendQueue_.bytes() > 0 || queued > 0) {
    // What the peer did not take is dropped with a reset rather than left for the system to
    // keep offering to it.
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  closeHard();
  shutdownStep();
}

}  // namespace troupe::net
