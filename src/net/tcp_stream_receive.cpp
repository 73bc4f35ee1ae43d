#include "net/tcp_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "net/tcp_acceptor.hpp"
#include "runtime/message_pool.hpp"

// Receiving: receives sized by the traffic, the hand-over of their bytes to the notify, muting
// and the peer's end of stream. All of it runs in the TcpStream actor's turns.

namespace troupe::net {

void TcpStream::mute() {
  post(&TcpStream::onMute);
}

void TcpStream::unmute() {
  post(&TcpStream::onUnmute);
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

// Waits for the socket's next readiness: a receive that found nothing, or fewer bytes than it
// had room for, used up what the last edge announced. Also while muted with a full buffer: the
// wait then serves to notice the peer's reset, which needs no reading. Once input has ended there
// is nothing to wait for until the drain: the answers still owed go out by sends, which notice a
// reset themselves.
void TcpStream::postReceive() {
  if (!connected_ || !readable_ || receiving_ || (inputEnded_ && !draining_)) return;
  receiving_ = true;
  // The peer's end (or a failure) comes as one edge with the bytes before it, and no edge follows
  // it: once those bytes are taken the end is still to be read, in a turn of its own. A full
  // buffer waits for unmute instead.
  bool full = readBuffer_ && readLength_ == readSize_;
  unsigned ended = runtime::IoWatch::PeerClosed | runtime::IoWatch::Failed;
  if ((watch_.ready() & ended) != 0 && !full && !inputEnded_ && !readPosted_) {
    readPosted_ = true;
    post(&TcpStream::onReadableNow);
  }
}

void TcpStream::onReadableNow() {
  readPosted_ = false;
  if (!receiving_) return;
  receiving_ = false;
  onReadable();
}

void TcpStream::onReadable() {
  if (!connected_) {
    onReceived(0, 0);
    return;
  }
  receiveNow();
}

void TcpStream::onReceiveNow() {
  receiveNow();
}

// Receives, without waiting, what the socket holds into the current buffer, or a fresh one.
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
  std::size_t room = readSize_ - readLength_;
  notify_->prefetch();
  ssize_t n;
  do {
    n = ::recv(fd_, readBuffer_.get() + readLength_, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // Nothing there after all (not even an end or a failure): wait for it, holding no buffer
    // meanwhile.
    watch_.clear(runtime::IoWatch::Readable | runtime::IoWatch::PeerClosed |
                 runtime::IoWatch::Failed);
    if (fresh) dropBuffer();
    postReceive();
    shutdownStep();
    return;
  }
  // Fewer bytes than there was room for: the system's queue is empty now, and what arrives next
  // is a new edge.
  if (n >= 0 && static_cast<std::size_t>(n) < room) watch_.clear(runtime::IoWatch::Readable);
  onReceived(n < 0 ? errno : 0, n < 0 ? 0 : static_cast<std::size_t>(n));
}

void TcpStream::onReceived(int error, std::size_t n) {
  receiving_ = false;
  if (connected_) {
    if (error != 0) {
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
  if (readSizing_.received(n)) {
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
  // From the worker's pool: a request's bytes cost no heap allocation once it has warmed up.
  readBuffer_ =
      std::allocate_shared_for_overwrite<char[]>(runtime::PoolAllocator<char>(), readSizing_.next());
  readSize_ = readSizing_.next();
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
  // Input held back by this end was no delay of the peer's.
  if (timed_) deadline_.resumed(Clock::now());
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

}  // namespace troupe::net
