#include "net/tcp_stream.hpp"

#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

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

void TcpStream::startSend() {
  if (!connected_ || sending_ || sendQueue_.empty()) return;
  if (sendQueue_.frontInFile()) {
    sendFromFile();
    return;
  }
  // Bytes still in a file go by themselves, once these have gone.
  std::vector<asio::const_buffer> gather = sendQueue_.gather(MaxGather);
  sending_ = true;
  std::span<const asio::const_buffer> pieces(gather.data(), gather.size());
  if (closed_) {
    // The last bytes of a closing connection: sent in this turn, so that the socket closes right
    // behind them, before the peer has had the time to send anything that would then be left
    // unread (a peer that reuses the connection until it sees the end writes its next request
    // as soon as it has the answer). They are held back until the socket closes (or its sending
    // direction is shut down), so that the end of the stream travels in the same segment: by
    // the send itself while it goes in this turn, by the cork once it has to wait.
    std::error_code ec;
    std::size_t n = socket_.send(pieces, corked_ ? 0 : MSG_MORE, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again &&
        ec != asio::error::interrupted) {
      onSent(ec, n);
      return;
    }
    if (!corked_) corked_ = setCork(true);
  }
  // The list of pieces travels with the completion, and the pieces it points at stay untouched
  // until then: only one send is outstanding, and a hard close keeps the pieces aside until the
  // send completes (SendQueue::dropAll). An idle connection holds no such list.
  socket_.async_write_some(
      pieces,
      runtime::counted([self = shared_from_this(), gather = std::move(gather)](
                           const std::error_code& ec, std::size_t n) { self->onSent(ec, n); }));
}

// Sends the file runs at the front of the queue straight from the file, as many adjacent runs of
// the same file as a gathered send would take. The system call is made here, in this turn; its
// outcome arrives as a message of its own, as a socket completion does, and a full socket is
// waited out like any other send.
void TcpStream::sendFromFile() {
  SendQueue::FileRun run = sendQueue_.fileRun(MaxGather);
  auto offset = static_cast<off_t>(run.offset);
  std::size_t total = run.size;
  if (closed_ && !corked_) corked_ = setCork(true);
  sending_ = true;
  ssize_t n;
  do {
    n = ::sendfile(socket_.native_handle(), run.fd, &offset, std::min(total, MaxFileSend));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    socket_.async_wait(asio::socket_base::wait_write,
                       runtime::counted([self = shared_from_this()](const std::error_code& ec) {
                         self->onWritable(ec);
                       }));
    return;
  }
  // No bytes at all means the file ended before the run did: like a failed send, that closes
  // the connection, since the body can no longer be what its head announced.
  std::error_code ec;
  if (n < 0) ec = std::error_code(errno, std::system_category());
  post(&TcpStream::onSent, ec, static_cast<std::size_t>(n < 0 ? 0 : n));
}

void TcpStream::onWritable(const std::error_code& ec) {
  sending_ = false;
  if (connected_ && ec) closeHard();
  if (!connected_) {
    sendQueue_.releaseRetired();
    shutdownStep();
    return;
  }
  startSend();
}

void TcpStream::onSent(const std::error_code& ec, std::size_t n) {
  sending_ = false;
  if (!connected_) {
    sendQueue_.releaseRetired();
  } else if (ec || n == 0) {
    closeHard();
  } else {
    sendQueue_.confirm(n);
    if (timed_) deadline_.lastSent = Clock::now();
    if (throttled_ && sendQueue_.size() <= UnthrottleAt) {
      throttled_ = false;
      notify_->unthrottled(*this);
    }
    // A short send leaves the rest of its pieces at the front of the queue; they go again, with
    // whatever was queued meanwhile and whatever the flush still gathers.
    if (!sendQueue_.empty()) scheduleFlush();
  }
  shutdownStep();
}

}  // namespace troupe::net
