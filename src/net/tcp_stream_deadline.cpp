#include "net/tcp_stream.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "net/deadline_sweep.hpp"

// Deadlines: the times the stream records for ConnectionDeadline, the sweep's wake-ups and the
// hard close of a connection that has stopped moving. Part of the TcpStream actor; everything
// here runs in its turns.

namespace troupe::net {

void TcpStream::setReceiveDeadline(std::optional<Clock::time_point> deadline) {
  if (timed_ && !inputEnded_) deadline_.receiveBy = deadline;
}

void TcpStream::setBodyInProgress(bool inProgress) {
  if (!timed_) return;
  if (inProgress && !inputEnded_) {
    deadline_.startBody(Clock::now());
  } else {
    deadline_.endBody();
  }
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
  bool sending = pendingBytes_ > 0;
  bool receiving = readable_ && !muted_ && !inputEnded_;
  Clock::time_point now = Clock::now();
  // A body that came too slowly over the last timeout is given up on, whatever else is due.
  if (receiving && deadline_.bodyCheckAt && *deadline_.bodyCheckAt <= now &&
      !deadline_.bodyKeptPace(now)) {
    giveUp();
    return;
  }
  Clock::time_point due = deadline_.due(sending, receiving);
  if (now < due) {
    waitUntil(due);
    return;
  }
  // Bytes handed to the system but not yet taken by the peer are a response still in progress,
  // whichever rule came due.
  int queued = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
  bool inputLate = receiving && deadline_.receiveBy && *deadline_.receiveBy <= now;
  if (queued > 0 && !inputLate && peerStillTaking(queued, now)) {
    waitUntil(deadline_.due(sending, receiving));
    return;
  }
  giveUp();
}

// A deadline has passed: the connection closes hard, sending nothing more.
void TcpStream::giveUp() {
  int queued = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
  if (pendingBytes_ > 0 || queued > 0) {
    // What the peer did not take is dropped with a reset rather than left for the system to
    // keep offering to it.
    std::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  closeHard();
  shutdownStep();
}

// The system wakes a writer only once a good share of the socket's send buffer is free again, and
// the last bytes of a response sit in that buffer after the last send completed; so a peer that
// reads slowly but steadily can go longer than the timeout without a send completing. The bytes
// the system still holds (`queued`) tell: fewer than at the last look, with no send completing in
// between, mean the peer is taking them. The first look after a send completed only starts the
// count, and gives the peer the timeout once more.
bool TcpStream::peerStillTaking(int queued, Clock::time_point now) {
  bool counting = probedAt_ == deadline_.lastSent;
  bool taking = !counting || queued < queuedAtProbe_;
  queuedAtProbe_ = queued;
  if (!taking) return false;
  deadline_.lastSent = now;
  probedAt_ = now;
  return true;
}

}  // namespace troupe::net
