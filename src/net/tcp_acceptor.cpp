#include "net/tcp_acceptor.hpp"

#include "net/tcp_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace troupe::net {

namespace {

enum class AcceptFailure {
  NoneWaiting,    // nothing queued now: wait for the socket to become readable
  ThisOne,        // that one connection failed before it was taken; the next may not
  Passing,        // resources ran short (descriptors, memory); try again after a rest
  ListenerBroken  // the listening socket itself is unusable
};

AcceptFailure classify(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptFailure::NoneWaiting;
    // Errors already pending on the new connection, which the system reports from accept.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
      return AcceptFailure::ThisOne;
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EFAULT:
      return AcceptFailure::ListenerBroken;
    default:
      return AcceptFailure::Passing;  // EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM, ...
  }
}

}  // namespace

std::shared_ptr<TcpAcceptor> TcpAcceptor::create(runtime::Runtime& runtime,
                                                 std::unique_ptr<ListenNotify> notify,
                                                 std::string host, std::string service,
                                                 std::uint64_t limit, std::size_t initialReadSize,
                                                 std::size_t maxReadSize,
                                                 std::chrono::steady_clock::duration timeout) {
  auto acceptor = std::make_shared<TcpAcceptor>(
      Key{}, runtime, runtime.nextExecutor(), std::move(notify), std::move(host),
      std::move(service), limit, initialReadSize, maxReadSize, timeout);
  acceptor->post(&TcpAcceptor::onCreate);
  return acceptor;
}

TcpAcceptor::TcpAcceptor(Key, runtime::Runtime& runtime, runtime::Executor executor,
                         std::unique_ptr<ListenNotify> notify, std::string host,
                         std::string service, std::uint64_t limit, std::size_t initialReadSize,
                         std::size_t maxReadSize, std::chrono::steady_clock::duration timeout)
    : Actor(executor),
      runtime_(runtime),
      notify_(std::move(notify)),
      host_(std::move(host)),
      service_(std::move(service)),
      retryTimer_(executor),
      limit_(limit),
      firstReadSize_(static_cast<std::uint32_t>(
          std::clamp<std::size_t>(initialReadSize, 1, TcpStream::MaxReceive))),
      maxReadSize_(maxReadSize),
      timeout_(timeout) {}

void TcpAcceptor::connectionClosed() {
  // Every stream was counted before it started, so the count never goes below zero.
  std::uint64_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
  // Below the limit the acceptor is not paused and has nothing to learn. The close that leaves
  // the limit tells it; if it was not paused yet it finds the room itself in its loop.
  if (limit_ != 0 && before == limit_) post(&TcpAcceptor::onConnectionClosed);
}

void TcpAcceptor::firstReadFilled(std::uint32_t size) {
  std::uint32_t grown = std::min<std::uint32_t>(2 * size, std::max(FirstReadCap, size));
  std::uint32_t now = firstReadSize_.load(std::memory_order_relaxed);
  while (now < grown &&
         !firstReadSize_.compare_exchange_weak(now, grown, std::memory_order_relaxed)) {
  }
}
void TcpAcceptor::dispose() {
  post(&TcpAcceptor::onDispose);
}

SocketAddress TcpAcceptor::localAddress() {
  SocketAddress address;
  if (listener_.isOpen()) net::localAddress(listener_.fd(), address);
  return address;
}

void TcpAcceptor::onCreate() {
  std::error_code ec = listen(listener_, host_, service_);
  // Set once here rather than on every accepted socket, which inherits it.
  if (!ec) {
    int on = 1;
    bool set = ::setsockopt(listener_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    noDelay_.store(set, std::memory_order_relaxed);
  }
  // Watched once, for the socket's life; the watch keeps this acceptor until it is let go.
  if (!ec && !watch_.attach(executor(), listener_.fd(), false, *this, shared_from_this())) {
    ec = std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  if (ec) {
    listener_.close();
    closed_ = true;
    listenError_ = ec;
    notify_->notListening(*this);
    return;
  }
  event_.emplace(runtime_, executor(), listener_.fd(), SocketEvent::ReceiveKind);
  waitForAccept();
  notify_->listening(*this);
}

// Connections that arrived before the watch was made, or while none was taken, announced
// themselves already: readiness is kept, and taken in a turn of its own.
void TcpAcceptor::waitForAccept() {
  waiting_ = true;
  if (watch_.readable() && !morePosted_) {
    morePosted_ = true;
    post(&TcpAcceptor::onAcceptMore);
  }
}

void TcpAcceptor::ioReady(unsigned) {
  if (!waiting_ || morePosted_) return;
  waiting_ = false;
  if (!closed_ && !stopped_) acceptWaiting();
  releaseIfIdle();
}

void TcpAcceptor::onAcceptMore() {
  morePosted_ = false;
  if (!waiting_) return;
  waiting_ = false;
  if (!closed_ && !stopped_) acceptWaiting();
  releaseIfIdle();
}

// Takes every connection already waiting, each counted on its own, up to the limit; then waits
// for the next one, or pauses at the limit.
void TcpAcceptor::acceptWaiting() {
  int taken = 0;
  while (!closed_ && !stopped_ && belowLimit()) {
    if (taken == MaxAcceptsPerTurn) {
      // Readiness is still set: the wait goes on at once, in a turn of its own.
      waitForAccept();
      return;
    }
    SocketAddress peer;
    socklen_t length = SocketAddress::capacity();
    int socket = ::accept4(listener_.fd(), peer.data(), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket >= 0) {
      ++taken;
      spawn(socket, peer);
      continue;
    }
    switch (classify(errno)) {
      case AcceptFailure::NoneWaiting:
        // Used up: the next connection to arrive is the next edge.
        watch_.clear(runtime::IoWatch::Readable);
        waitForAccept();
        return;
      case AcceptFailure::ThisOne:
        continue;
      case AcceptFailure::Passing:
        // With the descriptor table full the connection stays queued and the socket stays
        // readable; waiting for readability would spin, so rest first.
        retryLater();
        return;
      case AcceptFailure::ListenerBroken:
        closeHard(std::error_code(errno, std::system_category()));
        return;
    }
  }
  if (!closed_ && !stopped_) paused_ = true;
}

void TcpAcceptor::spawn(int socket, const SocketAddress& peer) {
  std::unique_ptr<ConnectionNotify> connectionNotify = notify_->connected(*this);
  if (!connectionNotify) {
    ::close(socket);
    return;
  }
  // The stream lives on the worker that has lately been least busy: its socket is watched by
  // that worker's loop, from the stream's own start, so all its readiness is handled there.
  // Counted before it starts: it may close, on its own worker, before this turn ends.
  count_.fetch_add(1, std::memory_order_acq_rel);
  TcpStream::start(runtime_, runtime_.placeConnection(), socket, shared_from_this(),
                   std::move(connectionNotify), firstReadSize(), maxReadSize_, timeout_, peer);
}

void TcpAcceptor::retryLater() {
  retrying_ = true;
  retryTimer_.waitFor(RetryDelay, [self = shared_from_this()] { self->onRetry(); });
}

void TcpAcceptor::onRetry() {
  retrying_ = false;
  if (!closed_ && !stopped_) acceptWaiting();
  releaseIfIdle();
}

void TcpAcceptor::onConnectionClosed() {
  // Once closed there is no socket to accept on.
  if (paused_ && !closed_ && !stopped_ && belowLimit()) {
    paused_ = false;
    acceptWaiting();
    releaseIfIdle();
  }
}

void TcpAcceptor::onDispose() {
  close();
}

void TcpAcceptor::close() {
  if (closed_) return;
  closed_ = true;
  if (!event_) return;
  // Nothing waits once the socket is closed: the subscription is released below.
  stopWatching();
  notify_->closed(*this);
  releaseIfIdle();
}

// The listening socket failed: nothing more can be accepted; the subscription is released, and
// the notify hears that the acceptor is no longer listening, so its owner can end what it runs
// instead of waiting for connections that will never come.
void TcpAcceptor::closeHard(std::error_code why) {
  stopped_ = true;
  listenError_ = why;
  paused_ = false;
  stopWatching();
  notify_->notListening(*this);
}

// The watch goes before the socket closes; the keeper it held (this acceptor) is let go of once
// the turn is over, when the subscription's release holds it instead.
void TcpAcceptor::stopWatching() {
  watch_.detachForClose();
  listener_.close();
  retryTimer_.cancel();
  waiting_ = false;
  retrying_ = false;
}

void TcpAcceptor::releaseIfIdle() {
  if (!closed_ && !stopped_) return;
  if (waiting_ || retrying_) return;
  if (event_ && event_->subscribed()) {
    event_->unsubscribe([self = shared_from_this()] { self->onReleased(); });
  }
}

void TcpAcceptor::onReleased() {
  event_.reset();
}

}  // namespace troupe::net
