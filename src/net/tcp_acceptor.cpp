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

struct TcpAcceptor::Lane final : runtime::IoHandler {
  Lane(TcpAcceptor& owner, runtime::Executor executor)
      : owner(owner), executor(executor), retryTimer(executor) {}

  void ioReady(unsigned) override { owner.laneReady(*this); }

  TcpAcceptor& owner;
  runtime::Executor executor;
  runtime::IoWatch watch;
  runtime::Timer retryTimer;
  bool waiting = false;     // waiting for the listening socket to become readable
  bool retrying = false;    // the retry timer is running
  bool morePosted = false;  // a turn to take further waiting connections is queued
  bool stopped = false;     // the watch is gone; nothing more is accepted here
};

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
      limit_(limit),
      firstReadSize_(static_cast<std::uint32_t>(
          std::clamp<std::size_t>(initialReadSize, 1, TcpStream::MaxReceive))),
      maxReadSize_(maxReadSize),
      timeout_(timeout) {
  lanes_.push_back(std::make_unique<Lane>(*this, executor));
  for (std::size_t i = 0; i < runtime.workerCount(); ++i) {
    runtime::Executor other = runtime.executorAt(i);
    if (other != executor) lanes_.push_back(std::make_unique<Lane>(*this, other));
  }
}

TcpAcceptor::~TcpAcceptor() = default;

void TcpAcceptor::connectionClosed() {
  release();
}

// Every place was taken before it is given back, so the count never goes below zero. Below the
// limit no lane waits for room. The release that leaves the limit tells the acceptor, which
// takes what waits meanwhile; a lane that found the limit reached waits for the next arrival.
void TcpAcceptor::release() {
  std::uint64_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
  if (limit_ != 0 && before == limit_) post(&TcpAcceptor::onConnectionClosed);
}

// A place for one more connection, taken before the accept, so that lanes accepting at once
// never take more than the limit between them.
bool TcpAcceptor::reserve() {
  if (limit_ == 0) {
    count_.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  std::uint64_t now = count_.load(std::memory_order_acquire);
  do {
    if (now >= limit_) return false;
  } while (!count_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  return true;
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

bool TcpAcceptor::onHome() const {
  const runtime::Executor* here = runtime::currentExecutor();
  return here == nullptr || *here == executor();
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
  if (!ec &&
      !home().watch.attachShared(executor(), listener_.fd(), home(), shared_from_this())) {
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
  open_.store(true, std::memory_order_release);
  lanesOpen_ = lanes_.size();
  // The other workers watch the socket from their own threads; until they do, this one takes
  // every arrival.
  for (std::size_t i = 1; i < lanes_.size(); ++i) {
    Lane* lane = lanes_[i].get();
    runtime::post(lane->executor, [self = shared_from_this(), lane] { self->startLane(*lane); });
  }
  waitForAccept(home());
  notify_->listening(*this);
}

// On the lane's worker. A lane whose watch the system refuses takes no part; the others accept.
void TcpAcceptor::startLane(Lane& lane) {
  if (lane.stopped) return;
  if (!lane.watch.attachShared(lane.executor, listener_.fd(), lane, shared_from_this())) {
    lane.stopped = true;
    post(&TcpAcceptor::onLaneStopped);
    return;
  }
  waitForAccept(lane);
}

// On the lane's worker: its watch goes while the socket is still open (so its descriptor cannot
// have been reused for another), and the acceptor hears that the lane is done.
void TcpAcceptor::stopLane(Lane& lane) {
  if (lane.stopped) return;
  lane.stopped = true;
  lane.watch.detach();
  lane.retryTimer.cancel();
  lane.waiting = false;
  lane.retrying = false;
  if (&lane == &home()) {
    --lanesOpen_;
  } else {
    post(&TcpAcceptor::onLaneStopped);
  }
}

void TcpAcceptor::onLaneStopped() {
  --lanesOpen_;
  releaseIfIdle();
}

// Connections that arrived before the watch was made, or while none was taken, announced
// themselves already: readiness is kept, and taken in a turn of its own.
void TcpAcceptor::waitForAccept(Lane& lane) {
  lane.waiting = true;
  if (lane.watch.readable() && !lane.morePosted) {
    lane.morePosted = true;
    runtime::post(lane.executor,
                  [self = shared_from_this(), lane = &lane] { self->acceptMore(*lane); });
  }
}

void TcpAcceptor::laneReady(Lane& lane) {
  if (!lane.waiting || lane.morePosted) return;
  lane.waiting = false;
  acceptWaiting(lane);
  if (&lane == &home()) releaseIfIdle();
}

void TcpAcceptor::acceptMore(Lane& lane) {
  lane.morePosted = false;
  if (!lane.waiting) return;
  lane.waiting = false;
  acceptWaiting(lane);
  if (&lane == &home()) releaseIfIdle();
}

// Takes every connection already waiting, each counted on its own, up to the limit; then waits
// for the next one. At the limit the readiness is kept, and the lane waits for the next arrival
// or, on the acceptor's own worker, for a close that makes room.
void TcpAcceptor::acceptWaiting(Lane& lane) {
  int taken = 0;
  while (!lane.stopped && open_.load(std::memory_order_acquire)) {
    if (taken == MaxAcceptsPerTurn) {
      // Readiness is still set: the wait goes on at once, in a turn of its own.
      waitForAccept(lane);
      return;
    }
    if (!reserve()) {
      lane.waiting = true;
      return;
    }
    SocketAddress peer;
    socklen_t length = SocketAddress::capacity();
    int socket = ::accept4(listener_.fd(), peer.data(), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket >= 0) {
      ++taken;
      spawn(lane, socket, peer);
      continue;
    }
    int error = errno;
    release();
    switch (classify(error)) {
      case AcceptFailure::NoneWaiting:
        // Used up: the next connection to arrive is the next edge.
        lane.watch.clear(runtime::IoWatch::Readable);
        waitForAccept(lane);
        return;
      case AcceptFailure::ThisOne:
        continue;
      case AcceptFailure::Passing:
        // With the descriptor table full the connection stays queued and the socket stays
        // readable; waiting for readability would spin, so rest first.
        retryLater(lane);
        return;
      case AcceptFailure::ListenerBroken:
        brokenOn(lane, std::error_code(error, std::system_category()));
        return;
    }
  }
}

void TcpAcceptor::spawn(Lane& lane, int socket, const SocketAddress& peer) {
  std::unique_ptr<ConnectionNotify> connectionNotify = notify_->connected(*this);
  if (!connectionNotify) {
    ::close(socket);
    release();
    return;
  }
  // The stream's socket is watched by the loop of the worker it is placed on, from the stream's
  // own start, so all its readiness is handled there. Its place was taken before the accept: it
  // may close, on its own worker, before this turn ends.
  TcpStream::start(runtime_, runtime_.placeConnectionNear(lane.executor), socket,
                   shared_from_this(), std::move(connectionNotify), firstReadSize(), maxReadSize_,
                   timeout_, peer);
}

void TcpAcceptor::retryLater(Lane& lane) {
  lane.retrying = true;
  lane.retryTimer.waitFor(RetryDelay,
                          [self = shared_from_this(), lane = &lane] { self->onRetry(*lane); });
}

void TcpAcceptor::onRetry(Lane& lane) {
  lane.retrying = false;
  acceptWaiting(lane);
  if (&lane == &home()) releaseIfIdle();
}

// The socket failed under a lane; the others find the same, and the acceptor acts on the first
// report only.
void TcpAcceptor::brokenOn(Lane& lane, std::error_code why) {
  if (&lane == &home()) {
    closeHard(why);
  } else {
    post(&TcpAcceptor::onBroken, why);
  }
}

void TcpAcceptor::onBroken(std::error_code why) {
  closeHard(why);
}

void TcpAcceptor::onConnectionClosed() {
  // Room again: what waits in the backlog is taken here, whichever lane found the limit. A lane
  // that rests or has a turn queued takes it in that turn.
  Lane& lane = home();
  if (closed_ || stopped_ || !lane.waiting || lane.morePosted || !belowLimit()) return;
  lane.waiting = false;
  acceptWaiting(lane);
  releaseIfIdle();
}

void TcpAcceptor::onDispose() {
  close();
}

void TcpAcceptor::close() {
  if (!onHome()) {
    dispose();
    return;
  }
  if (closed_) return;
  closed_ = true;
  // Never listened, or already given up on after a failure, which the notify has heard of.
  if (!event_ || stopped_) return;
  stopAccepting();
  notify_->closed(*this);
  releaseIfIdle();
}

// The listening socket failed: nothing more can be accepted; the subscription is released, and
// the notify hears that the acceptor is no longer listening, so its owner can end what it runs
// instead of waiting for connections that will never come.
void TcpAcceptor::closeHard(std::error_code why) {
  if (closed_ || stopped_) return;
  stopped_ = true;
  listenError_ = why;
  stopAccepting();
  notify_->notListening(*this);
  releaseIfIdle();
}

// Every lane stops; the socket is closed once the last has let go of its watch. Until then it no
// longer listens: a client connecting meanwhile is refused, as by the close itself.
void TcpAcceptor::stopAccepting() {
  open_.store(false, std::memory_order_release);
  if (lanesOpen_ > 1) ::shutdown(listener_.fd(), SHUT_RDWR);
  stopLane(home());
  for (std::size_t i = 1; i < lanes_.size(); ++i) {
    Lane* lane = lanes_[i].get();
    runtime::post(lane->executor, [self = shared_from_this(), lane] { self->stopLane(*lane); });
  }
}

// The watches went before the socket closes; the keepers they held (this acceptor) are let go
// of once their turns are over, when the subscription's release holds it instead.
void TcpAcceptor::releaseIfIdle() {
  if (!closed_ && !stopped_) return;
  if (lanesOpen_ != 0) return;
  listener_.close();
  if (event_ && event_->subscribed()) {
    event_->unsubscribe([self = shared_from_this()] { self->onReleased(); });
  }
}

void TcpAcceptor::onReleased() {
  event_.reset();
}

}  // namespace troupe::net
