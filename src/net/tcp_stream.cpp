#include "net/tcp_stream.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <span>
#include <utility>

#include "net/deadline_sweep.hpp"
#include "net/tcp_acceptor.hpp"

namespace troupe::net {

std::shared_ptr<TcpStream> TcpStream::start(runtime::Runtime& runtime, Socket socket,
                                            std::shared_ptr<TcpAcceptor> acceptor,
                                            std::unique_ptr<ConnectionNotify> notify,
                                            std::size_t initialReadSize, std::size_t maxReadSize,
                                            Clock::duration timeout, const SocketAddress& peer) {
  auto stream =
      std::make_shared<TcpStream>(Key{}, runtime, std::move(socket), std::move(acceptor),
                                  std::move(notify), initialReadSize, maxReadSize, timeout, peer);
  stream->post(&TcpStream::onStart);
  return stream;
}

// Runs in the creator's turn (the acceptor's); the socket is subscribed from here on, so the
// program stays alive until the start message and everything after it have run.
TcpStream::TcpStream(Key, runtime::Runtime& runtime, Socket socket,
                     std::shared_ptr<TcpAcceptor> acceptor,
                     std::unique_ptr<ConnectionNotify> notify, std::size_t initialReadSize,
                     std::size_t maxReadSize, Clock::duration timeout, const SocketAddress& peer)
    : Actor(socket.get_executor()),
      acceptor_(std::move(acceptor)),
      notify_(std::move(notify)),
      socket_(std::move(socket)),
      peer_(peer),
      nextReadSize_(
          static_cast<std::uint32_t>(std::clamp<std::size_t>(initialReadSize, 1, MaxReceive))),
      maxReadSize_(static_cast<std::uint32_t>(
          std::clamp<std::size_t>(maxReadSize, nextReadSize_, MaxReceive))) {
  event_.emplace(runtime, executor(), socket_.native_handle(),
                 SocketEvent::ReceiveKind | SocketEvent::SendKind);
  deadline_.timeout = std::max(timeout, Clock::duration::zero());
}

void TcpStream::write(ByteSequence data) {
  post(&TcpStream::onWrite, std::move(data));
}
void TcpStream::writeAll(std::vector<ByteSequence> pieces) {
  post(&TcpStream::onWriteAll, std::move(pieces));
}
void TcpStream::mute() {
  post(&TcpStream::onMute);
}
void TcpStream::unmute() {
  post(&TcpStream::onUnmute);
}
void TcpStream::dispose() {
  post(&TcpStream::onDispose);
}

void TcpStream::holdSends() {
  post(&TcpStream::onHoldSends);
}

void TcpStream::sendHeld() {
  post(&TcpStream::onSendHeld);
}

void TcpStream::stop() {
  post(&TcpStream::onStop);
}

void TcpStream::close() {
  closed_ = true;
  endInput();
  // Writes kept back by a hold go now: a closing connection waits for nothing more.
  if (!pending_.empty()) scheduleFlush();
  shutdownStep();
}

void TcpStream::endInput() {
  if (inputEnded_) return;
  inputEnded_ = true;
  // Bytes held while muted were never parsed: they came too late. No buffer is lent to the
  // system (receives are made in this actor's turn), so it goes at once.
  peerEndHeld_ = false;
  dropBuffer();
  if (timed_) {
    deadline_.receiveBy.reset();
    deadline_.endBody();
  }
}

SocketAddress TcpStream::peerAddress() {
  SocketAddress address;
  if (!socket_.is_open()) return address;
  if (peer_.family() == AF_INET || peer_.family() == AF_INET6) return peer_;
  net::peerAddress(socket_.native_handle(), address);
  return address;
}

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

SocketAddress TcpStream::localAddress() {
  SocketAddress address;
  if (socket_.is_open()) net::localAddress(socket_.native_handle(), address);
  return address;
}

void TcpStream::onStart() {
  // Responses leave in as few sends as the queue allows already; waiting for more to coalesce
  // would only delay the last piece of each one.
  std::error_code ignored;
  if (!acceptor_ || !acceptor_->acceptedWithoutDelay()) {
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  // Receives are made by this actor once the socket is readable, and must never wait.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
  if (deadline_.timeout > Clock::duration::zero()) {
    Clock::time_point now = Clock::now();
    deadline_.lastReceived = now;
    deadline_.lastSent = now;
    // Looked at a few times per timeout, so a deadline is kept within a quarter of it.
    auto tick = std::clamp<Clock::duration>(deadline_.timeout / 4, std::chrono::milliseconds(10),
                                            std::chrono::seconds(1));
    sweepSlot_ =
        DeadlineSweep::of(executor()).add(shared_from_this(), now + deadline_.timeout, tick);
    timed_ = true;
  }
  notify_->accepted(*this);
  readable_ = true;
  // A client usually sends its request as soon as it has connected: try for it at once.
  receiveNow();
}

// ---- reading

// Also while muted with a full buffer: the wait then serves to notice the peer's reset, which
// needs no reading. Once input has ended there is nothing to wait for until the drain: the
// answers still owed go out by sends, which notice a reset themselves.
void TcpStream::postReceive() {
  if (!connected_ || !readable_ || receiving_ || (inputEnded_ && !draining_)) return;
  receiving_ = true;
  // The socket's readiness is awaited first and the receive made when it comes: an idle
  // connection then holds no buffer, and each buffer is made once there are bytes to fill it.
  socket_.async_wait(asio::socket_base::wait_read,
                     runtime::counted([self = shared_from_this()](const std::error_code& ec) {
                       self->onReadable(ec);
                     }));
}

void TcpStream::onReadable(const std::error_code& ec) {
  receiving_ = false;
  if (!connected_ || ec) {
    onReceived(ec, 0);
    return;
  }
  receiveNow();
}

void TcpStream::onReceiveNow() {
  receiveNow();
}

// Receives, without waiting, what the socket holds into the current buffer, or a fresh one. A
// wait may be outstanding meanwhile: it only tells of readiness, and finds nothing or more.
void TcpStream::receiveNow() {
  if (!connected_ || !readable_) {
    shutdownStep();
    return;
  }
  if (draining_) {
    drain();
    shutdownStep();
    return;
  }
  // A buffer filled while muted waits for unmute: a receive of no bytes would complete at once
  // and could not be told from the end of the stream. Input refused is left to the system (a
  // peer that keeps sending then stalls on its own full window). Either way only a reset is
  // looked for, so that a peer that has gone is let go at once.
  if (inputEnded_ || (readBuffer_ && readLength_ == readSize_)) {
    if (peerReset()) closeHard();
    postReceive();
    shutdownStep();
    return;
  }
  bool fresh = !readBuffer_;
  if (fresh) freshBuffer();
  std::error_code ec;
  std::size_t n = socket_.receive(
      asio::buffer(readBuffer_.get() + readLength_, readSize_ - readLength_), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    // Nothing there after all: wait for it, holding no buffer meanwhile.
    if (fresh) dropBuffer();
    postReceive();
    shutdownStep();
    return;
  }
  onReceived(ec, n);
}

void TcpStream::onReceived(const std::error_code& ec, std::size_t n) {
  receiving_ = false;
  if (connected_) {
    if (ec && ec != asio::error::eof) {
      // A reset: nothing more can reach the peer.
      closeHard();
    } else if (n == 0) {
      peerEnd(true);
    } else {
      takeReceived(n);
    }
  }
  shutdownStep();
}

void TcpStream::takeReceived(std::size_t n) {
  // Grows only when a receive filled a whole fresh buffer: a receive into the tail of a buffer is
  // always shorter than the size it was made with.
  if (n == nextReadSize_) {
    nextReadSize_ = static_cast<std::uint32_t>(std::min<std::size_t>(2 * n, maxReadSize_));
    // The next connection's first receive is made large enough for this one's first bytes.
    if (readLength_ == 0 && !receivedAny_ && acceptor_) acceptor_->firstReadFilled(readSize_);
  }
  receivedAny_ = true;
  readLength_ += static_cast<std::uint32_t>(n);
  if (timed_) {
    deadline_.lastReceived = Clock::now();
    deadline_.bodyBytes += n;
  }
  bool filled = readLength_ == readSize_;
  if (!muted_) handOver();
  if (filled && !muted_ && !inputEnded_) {
    // A full buffer suggests more is waiting: receive again at once, in a turn of its own.
    post(&TcpStream::onReceiveNow);
    return;
  }
  postReceive();
}

// Precondition: bytes are held (readLength_ > 0). The buffer itself changes owner;
// nothing is copied.
void TcpStream::handOver() {
  char* bytes = readBuffer_.get();
  auto data = ByteSequence::shared(std::move(readBuffer_), bytes, readLength_);
  dropBuffer();
  notify_->received(*this, std::move(data), 1);
}

void TcpStream::freshBuffer() {
  // The contents are overwritten by the receive, so they are left uninitialised.
  readBuffer_ = std::make_shared_for_overwrite<char[]>(nextReadSize_);
  readSize_ = nextReadSize_;
  readLength_ = 0;
}

void TcpStream::dropBuffer() {
  readBuffer_.reset();
  readSize_ = 0;
  readLength_ = 0;
}

void TcpStream::peerEnd(bool orderly) {
  readable_ = false;
  shutdownPeer_ = true;
  // Bytes held while muted come before the end of the stream: the notify learns of the end only
  // once it has them, or it could close before answering the requests they hold.
  if (orderly && muted_ && readLength_ > 0) {
    peerEndHeld_ = true;
    return;
  }
  reportPeerEnd(orderly);
}

void TcpStream::reportPeerEnd(bool orderly) {
  // The peer may have sent its last requests and shut down its sending direction only; their
  // answers can still reach it, so the notify may keep the connection writing until dispose.
  if (orderly && !closed_ && notify_->peerEnded(*this)) return;
  closed_ = true;
}

void TcpStream::onMute() {
  muted_ = true;
}

void TcpStream::onUnmute() {
  if (!muted_) return;
  muted_ = false;
  if (!connected_ || inputEnded_) return;
  // Input held back by this end was no delay of the peer's: what is still in progress gets at
  // least the full time from now.
  if (timed_) {
    Clock::time_point now = Clock::now();
    if (deadline_.receiveBy) {
      deadline_.receiveBy = std::max(*deadline_.receiveBy, now + deadline_.timeout);
    }
    if (deadline_.bodyCheckAt) deadline_.startBody(now);
  }
  bool full = readBuffer_ && readLength_ == readSize_;
  // Hand over in this turn: the peer may be waiting for answers before it sends anything more.
  if (readLength_ > 0) handOver();
  if (peerEndHeld_) {
    peerEndHeld_ = false;
    reportPeerEnd(true);
  }
  // Behind a full buffer the system may hold more than a wait would tell of: it announced
  // those bytes while they could not be taken.
  if (full && !inputEnded_) {
    post(&TcpStream::onReceiveNow);
  } else {
    postReceive();
  }
  shutdownStep();
}

// ---- writing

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
  if (timed_ && pendingBytes_ == 0) deadline_.lastSent = Clock::now();
  pendingBytes_ += data.size();
  pending_.push_back({std::move(data), 0});
  if (pending_.size() > ThrottleAbove && !throttled_) {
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
  if (!pending_.empty()) scheduleFlush();
}

// Held writes wait only while they are few and small: a long body under a hold still flows, and
// a throttled or closing connection never waits on a writer that is itself waiting.
bool TcpStream::holding() const {
  return held_ && !closed_ && !throttled_ && pending_.size() < HoldWrites &&
         pendingBytes_ < HoldBytes;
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
      pending_.size() < MaxGather) {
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
  if (!connected_ || sending_ || pending_.empty()) return;
  if (pending_.front().data.fileRegion()) {
    sendFromFile();
    return;
  }
  std::vector<asio::const_buffer> gather;
  gather.reserve(std::min(pending_.size(), MaxGather));
  for (const PendingWrite& item : pending_) {
    // Bytes still in a file go by themselves, once these have gone.
    if (gather.size() == MaxGather || item.data.fileRegion()) break;
    gather.push_back(asio::buffer(item.data.data() + item.sent, item.data.size() - item.sent));
  }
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
  // until then: only one send is outstanding, and a hard close moves the pieces to retired_
  // rather than dropping them. An idle connection holds no such list.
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
  const PendingWrite& first = pending_.front();
  const FileRegion& region = *first.data.fileRegion();
  auto offset = static_cast<off_t>(region.offset + first.sent);
  std::size_t total = first.data.size() - first.sent;
  std::uint64_t next = region.offset + first.data.size();
  for (std::size_t i = 1; i < pending_.size() && i < MaxGather; ++i) {
    const FileRegion* more = pending_[i].data.fileRegion();
    if (more == nullptr || more->fd != region.fd || more->offset != next) break;
    total += pending_[i].data.size();
    next += pending_[i].data.size();
  }
  if (closed_ && !corked_) corked_ = setCork(true);
  sending_ = true;
  ssize_t n;
  do {
    n = ::sendfile(socket_.native_handle(), region.fd, &offset, std::min(total, MaxFileSend));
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
    retired_.reset();
    shutdownStep();
    return;
  }
  startSend();
}

void TcpStream::onSent(const std::error_code& ec, std::size_t n) {
  sending_ = false;
  if (!connected_) {
    retired_.reset();
  } else if (ec || n == 0) {
    closeHard();
  } else {
    confirm(n);
    if (timed_) deadline_.lastSent = Clock::now();
    if (throttled_ && pending_.size() <= UnthrottleAt) {
      throttled_ = false;
      notify_->unthrottled(*this);
    }
    // A short send leaves the rest of its pieces at the front of the queue; they go again, with
    // whatever was queued meanwhile and whatever the flush still gathers.
    if (!pending_.empty()) scheduleFlush();
  }
  shutdownStep();
}

// Confirms n bytes across the queued pieces, oldest first.
void TcpStream::confirm(std::size_t n) {
  while (n > 0 && !pending_.empty()) {
    PendingWrite& front = pending_.front();
    std::size_t left = front.data.size() - front.sent;
    if (n < left) {
      front.sent += n;
      pendingBytes_ -= n;
      return;
    }
    pendingBytes_ -= left;
    n -= left;
    pending_.pop_front();
  }
}

// ---- closing

void TcpStream::onDispose() {
  close();
}

void TcpStream::onStop() {
  stopping_ = true;
  endInput();
  if (draining_) armDrainTimer(std::min(drainUntil_, Clock::now() + StopDrainTime));
  shutdownStep();
}

void TcpStream::closeHard() {
  if (!connected_) return;
  connected_ = false;
  closed_ = true;
  shutdown_ = true;
  shutdownPeer_ = true;
  if (sending_) retired_ = std::make_unique<runtime::Fifo<PendingWrite>>(std::move(pending_));
  pending_.clear();
  pendingBytes_ = 0;
  // Cancels the outstanding receive and send; their completions still come, and the
  // subscription is held until they have. The sweep lets go of this stream at once.
  std::error_code ignored;
  socket_.close(ignored);
  if (drainTimer_) drainTimer_->cancel();
  if (timed_) {
    timed_ = false;
    DeadlineSweep::of(executor()).remove(sweepSlot_);
  }
  notify_->closed(*this);
  if (acceptor_) acceptor_->connectionClosed();
}

// Closes once every queued byte is with the system, which still delivers them and then the end
// of the stream: the peer's end is not waited for. Only input still unread keeps the socket
// open a little longer (see startDrain).
void TcpStream::shutdownStep() {
  if (closed_ && connected_ && !shutdown_ && pendingBytes_ == 0 && !lastWordsAsked_) {
    // What the notify still owes the peer (a wrapper's end of stream) goes ahead of the end of
    // the connection, which then waits for it like any queued write.
    lastWordsAsked_ = true;
    notify_->sendingEnds(*this);
  }
  if (closed_ && connected_ && !shutdown_ && pendingBytes_ == 0) {
    if (unreadInput()) {
      shutdown_ = true;
      std::error_code failed;
      socket_.shutdown(asio::socket_base::shutdown_send, failed);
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
  if (::ioctl(socket_.native_handle(), FIONREAD, &unread) != 0) return false;
  return unread > 0;
}

// Looked at without reading: the peer reset the connection (or it failed otherwise).
bool TcpStream::peerReset() {
  pollfd p{socket_.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Our end of the stream is on its way, behind the last answer; closing now, with input unread,
// would reset the connection and could destroy that answer before the peer has read it. The
// input is discarded instead until the peer ends its stream, for a bounded time and amount.
void TcpStream::startDrain() {
  draining_ = true;
  drained_ = 0;
  drainUntil_ = Clock::now() + (stopping_ ? StopDrainTime : DrainTime);
  armDrainTimer(drainUntil_);
  drain();
}

void TcpStream::drain() {
  while (connected_) {
    if (drained_ >= DrainBytes) {
      closeHard();
      return;
    }
    // Discarded in the system itself: nothing is copied.
    ssize_t n =
        ::recv(socket_.native_handle(), nullptr, DrainBytes - drained_, MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) {
      drained_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      postReceive();
      return;
    }
    // The peer's end of stream, or a failure: nothing is left unread.
    closeHard();
  }
}

void TcpStream::armDrainTimer(Clock::time_point at) {
  if (!connected_) return;
  drainUntil_ = at;
  if (!drainTimer_) drainTimer_ = std::make_unique<Timer>(executor());
  drainTimer_->expires_at(at);
  drainTimer_->async_wait(runtime::counted(
      [self = shared_from_this()](const std::error_code& ec) { self->onDrainTimer(ec); }));
}

void TcpStream::onDrainTimer(const std::error_code& ec) {
  // A cancelled wait (closed, or the drain cut short with a new one) decides nothing.
  if (ec || !connected_ || !draining_ || Clock::now() < drainUntil_) return;
  closeHard();
  shutdownStep();
}

bool TcpStream::setCork(bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

// ---- deadlines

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

// The final notification: nothing refers to the subscription any more.
void TcpStream::onReleased() {
  event_.reset();
  // The notify is never called after the hard close; dropping it and the acceptor here breaks any
  // cycle through them back to this stream.
  notify_.reset();
  acceptor_.reset();
}

}  // namespace troupe::net
