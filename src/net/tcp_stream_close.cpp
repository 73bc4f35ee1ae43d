#include "net/tcp_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/deadline_sweep.hpp"
#include "net/tcp_acceptor.hpp"

// Closing: the graceful close (queued bytes out, then the socket closed, or drained first when
// input is still unread), the hard close, and the server-wide stop. All of it runs in the
// TcpStream actor's turns.

namespace troupe::net {

void TcpStream::dispose() {
  post(&TcpStream::onDispose);
}

void TcpStream::serverStopping() {
  post(&TcpStream::onServerStopping);
}

void TcpStream::close() {
  closed_ = true;
  endInput();
  // Writes kept back by a hold go now: a closing connection waits for nothing more.
  if (!sendQueue_.empty()) scheduleFlush();
  shutdownStep();
}

void TcpStream::onDispose() {
  close();
}

void TcpStream::onServerStopping() {
  stopping_ = true;
  endInput();
  stopDeadlines();
  if (draining_) armDrainTimer(std::min(drain_->until, Clock::now() + StopDrainTime));
  shutdownStep();
}

void TcpStream::closeHard() {
  if (!connected_) return;
  connected_ = false;
  closed_ = true;
  shutdown_ = true;
  shutdownPeer_ = true;
  // Sends are made in this actor's turns, so the system reads no queued byte after this.
  sendQueue_.dropAll(false);
  // The watch goes before the descriptor, and nothing is waited for any more; the sweep lets go
  // of this stream at once. The watch's hold on this stream passes, at the end of the turn, to
  // the subscription's release below.
  receiving_ = false;
  sending_ = false;
  watch_.detachForClose();
  ::close(fd_);
  fd_ = -1;
  if (drain_) drain_->timer.cancel();
  if (timed_) {
    timed_ = false;
    DeadlineSweep::of(executor()).remove(sweepSlot_);
  }
  leavePlace();
  notify_->closed(*this);
  if (acceptor_) acceptor_->connectionClosed();
}

// Closes once every queued byte is with the system, which still delivers them and then the end
// of the stream: the peer's end is not waited for. Only input still unread keeps the socket
// open a little longer (see startDrain).
void TcpStream::shutdownStep() {
  if (closed_ && connected_ && !shutdown_ && sendQueue_.bytes() == 0 && !lastWordsAsked_) {
    // What the notify still owes the peer (a wrapper's end of stream) goes ahead of the end of
    // the connection, which then waits for it like any queued write.
    lastWordsAsked_ = true;
    notify_->sendingEnds(*this);
  }
  if (closed_ && connected_ && !shutdown_ && sendQueue_.bytes() == 0) {
    if (unreadInput()) {
      shutdown_ = true;
      bool failed = ::shutdown(fd_, SHUT_WR) != 0;
      // The end of the stream pushes out what the cork held; only a failed shutdown leaves
      // the bytes waiting behind it.
      if (corked_ && failed) corked_ = !setCork(false);
      startDrain();
    } else {
      closeHard();
    }
  }
  if (!connected_ && !receiving_ && !sending_ && event_ && event_->subscribed()) {
    event_->unsubscribe([self = shared_from_this()] { self->onReleased(); });
  }
}

// Bytes the peer sent that are still in the system's receive queue.
bool TcpStream::unreadInput() {
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) != 0) return false;
  return unread > 0;
}

// Looked at without reading: the peer reset the connection (or it failed otherwise).
bool TcpStream::peerReset() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Our end of the stream is on its way, behind the last answer; closing now, with input unread,
// would reset the connection and could destroy that answer before the peer has read it. The
// input is discarded instead until the peer ends its stream, for a bounded time and amount.
void TcpStream::startDrain() {
  draining_ = true;
  if (!drain_) drain_ = std::make_unique<Drain>(executor());
  drain_->discarded = 0;
  armDrainTimer(Clock::now() + (stopping_ ? StopDrainTime : DrainTime));
  drain();
}

void TcpStream::drain() {
  while (connected_) {
    if (drain_->discarded >= DrainBytes) {
      closeHard();
      return;
    }
    // Discarded in the system itself: nothing is copied.
    ssize_t n = ::recv(fd_, nullptr, DrainBytes - drain_->discarded, MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) {
      drain_->discarded += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch_.clear(runtime::IoWatch::Readable | runtime::IoWatch::PeerClosed |
                   runtime::IoWatch::Failed);
      postReceive();
      return;
    }
    // The peer's end of stream, or a failure: nothing is left unread.
    closeHard();
  }
}

void TcpStream::armDrainTimer(Clock::time_point at) {
  if (!connected_) return;
  drain_->until = at;
  drain_->timer.waitUntil(at, [self = shared_from_this()] { self->onDrainTimer(); });
}

void TcpStream::onDrainTimer() {
  if (!connected_ || !draining_ || Clock::now() < drain_->until) return;
  closeHard();
  shutdownStep();
}

bool TcpStream::setCork(bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

}  // namespace troupe::net
