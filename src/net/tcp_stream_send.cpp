#include "net/tcp_stream.hpp"

#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

// Sending: the queue of writes, their gathering into sends (held, flushed, or straight from a
// file), their confirmation and the throttling of the writers. All of it runs in the TcpStream
// actor's turns.

namespace troupe::net {

void TcpStream::write(ByteSequence data) {
  post(&TcpStream::onWrite, std::move(data));
}

void TcpStream::writeAll(std::vector<ByteSequence> pieces) {
  post(&TcpStream::onWriteAll, std::move(pieces));
}

void TcpStream::writeWhole(std::vector<ByteSequence> pieces) {
  post(&TcpStream::onWriteWhole, std::move(pieces));
}

void TcpStream::holdSends() {
  post(&TcpStream::onHoldSends);
}

void TcpStream::sendHeld() {
  post(&TcpStream::onSendHeld);
}

void TcpStream::onWriteAll(std::vector<ByteSequence> pieces) {
  if (!connected_ || closed_) return;
  // The notify sees the pieces together, so a wrapper may turn them into fewer.
  pieces = notify_->sentAll(*this, std::move(pieces));
  // The flush is set before the pieces count as queued, so that it waits a pass for what
  // follows them (a body behind its head) however few they have become.
  scheduleFlush();
  for (auto& piece : pieces) {
    if (!connected_ || closed_) return;
    queue(std::move(piece));
  }
}

void TcpStream::onWriteWhole(std::vector<ByteSequence> pieces) {
  if (!connected_ || closed_) return;
  pieces = notify_->sentAll(*this, std::move(pieces));
  bool flushWaiting = flushPosted_;
  for (auto& piece : pieces) {
    if (!connected_ || closed_) return;
    queue(std::move(piece));
  }
  // A flush these pieces set counts them all as there already: it waits a pass only for writes
  // that come after them.
  if (!flushWaiting && flushPosted_) writesAtFlush_ = writesQueued_;
}

void TcpStream::onWrite(ByteSequence data) {
  if (!connected_ || closed_) return;
  // An empty piece needs no send, and a send of no bytes completes reporting no bytes, which is
  // how a failed send reads: queueing it would close the connection hard.
  if (data.empty()) return;
  data = notify_->sent(*this, std::move(data));
  if (!connected_ || closed_) return;
  queue(std::move(data));
}

void TcpStream::writeRaw(ByteSequence data) {
  if (!connected_ || shutdown_) return;
  queue(std::move(data));
}

void TcpStream::queue(ByteSequence data) {
  if (data.empty()) return;
  // The time without sending progress counts from when there is something to send.
  if (timed_ && sendQueue_.bytes() == 0) deadline_.lastSent = Clock::now();
  sendQueue_.push(std::move(data));
  if (sendQueue_.size() > ThrottleAbove && !throttled_) {
    throttled_ = true;
    notify_->throttled(*this);
  }
  // Every write that arrives before the flush runs leaves in one gathered send: the flush message
  // queues behind them.
  ++writesQueued_;
  scheduleFlush();
}

void TcpStream::onHoldSends() {
  held_ = true;
}

void TcpStream::onSendHeld() {
  held_ = false;
  if (!sendQueue_.empty()) scheduleFlush();
}

// Held writes wait only while they are few and small: a long body under a hold still flows, and
// a throttled or closing connection never waits on a writer that is itself waiting.
bool TcpStream::holding() const {
  return held_ && !closed_ && !throttled_ && sendQueue_.size() < HoldWrites &&
         sendQueue_.bytes() < HoldBytes;
}

void TcpStream::scheduleFlush() {
  if (flushPosted_ || holding()) return;
  flushPosted_ = true;
  flushPasses_ = 0;
  writesAtFlush_ = writesQueued_;
  post(&TcpStream::onFlush);
}

void TcpStream::onFlush() {
  // Writes come a hop or two behind one another (a body through the session's mailbox after its
  // head, pipelined responses one exchange after another), so the flush waits further passes of
  // the queue while they keep coming: they then share one send. A pass that brings nothing new,
  // a full gather or a few passes end the wait; so does closing, after which no write comes.
  if (!sending_ && !closed_ && writesQueued_ != writesAtFlush_ && flushPasses_ < MaxFlushPasses &&
      sendQueue_.size() < MaxGather) {
    ++flushPasses_;
    writesAtFlush_ = writesQueued_;
    post(&TcpStream::onFlush);
    return;
  }
  flushPosted_ = false;
  // A hold that began after this flush was queued: sendHeld or further writes bring the next.
  if (holding()) return;
  startSend();
}

// Sends in this turn what the queue's front holds; a full socket is waited out until it is
// writable again, and the outcome is accounted at once.
void TcpStream::startSend() {
  if (!connected_ || sending_ || sendQueue_.empty()) return;
  if (sendQueue_.frontInFile()) {
    sendFromFile();
    return;
  }
  // Bytes still in a file go by themselves, once these have gone. The pieces point into the
  // queued writes, which stay untouched until the system has taken them.
  iovec pieces[MaxGather];
  std::size_t count = sendQueue_.gather(pieces, MaxGather);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += pieces[i].iov_len;
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  // The last bytes of a closing connection are sent in this turn too, so that the socket closes
  // right behind them, before the peer has had the time to send anything that would then be
  // left unread (a peer that reuses the connection until it sees the end writes its next request
  // as soon as it has the answer). They are held back until the socket closes (or its sending
  // direction is shut down), so that the end of the stream travels in the same segment: by the
  // send itself while it goes in this turn, by the cork once it has to wait.
  int flags = MSG_NOSIGNAL | (closed_ && !corked_ ? MSG_MORE : 0);
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &message, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (closed_ && !corked_) corked_ = setCork(true);
    waitWritable();
    return;
  }
  if (n < 0) {
    onSent(errno, 0, false);
    return;
  }
  // A short send filled the system's buffer: the rest waits for room.
  onSent(0, static_cast<std::size_t>(n), static_cast<std::size_t>(n) < total);
}

// Sends the file runs at the front of the queue straight from the file, as many adjacent runs of
// the same file as a gathered send would take. A full socket is waited out like any other send.
void TcpStream::sendFromFile() {
  SendQueue::FileRun run = sendQueue_.fileRun(MaxGather);
  auto offset = static_cast<off_t>(run.offset);
  std::size_t total = run.size;
  if (closed_ && !corked_) corked_ = setCork(true);
  ssize_t n;
  do {
    n = ::sendfile(fd_, run.fd, &offset, std::min(total, MaxFileSend));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    waitWritable();
    return;
  }
  // No bytes at all means the file ended before the run did: like a failed send, that closes
  // the connection, since the body can no longer be what its head announced. A short send may
  // be either a full socket or the file's end, so the rest is simply tried again.
  onSent(n < 0 ? errno : 0, static_cast<std::size_t>(n < 0 ? 0 : n), false);
}

// The socket's buffer is full: the next send waits for the edge that makes it writable.
void TcpStream::waitWritable() {
  watch_.clear(runtime::IoWatch::Writable);
  sending_ = true;
}

void TcpStream::onWritable() {
  sending_ = false;
  if (!connected_) {
    shutdownStep();
    return;
  }
  startSend();
}

void TcpStream::onSent(int error, std::size_t n, bool socketFull) {
  sending_ = false;
  if (!connected_) {
    sendQueue_.releaseRetired();
  } else if (error != 0 || n == 0) {
    closeHard();
  } else {
    sendQueue_.confirm(n);
    if (timed_) deadline_.lastSent = Clock::now();
    if (throttled_ && sendQueue_.size() <= UnthrottleAt) {
      throttled_ = false;
      notify_->unthrottled(*this);
    }
    // A short send leaves the rest of its pieces at the front of the queue; they go again, with
    // whatever was queued meanwhile and whatever the flush still gathers, once there is room.
    if (connected_ && !sendQueue_.empty()) {
      if (socketFull) {
        waitWritable();
      } else {
        scheduleFlush();
      }
    }
  }
  shutdownStep();
}

}  // namespace troupe::net
