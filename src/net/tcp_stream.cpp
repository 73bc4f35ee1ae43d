#include "net/tcp_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/deadline_sweep.hpp"
#include "net/tcp_acceptor.hpp"

namespace troupe::net {

std::shared_ptr<TcpStream> TcpStream::start(runtime::Runtime& runtime,
                                            runtime::Executor executor, int socket,
                                            std::shared_ptr<TcpAcceptor> acceptor,
                                            std::unique_ptr<ConnectionNotify> notify,
                                            std::size_t initialReadSize, std::size_t maxReadSize,
                                            Clock::duration timeout, const SocketAddress& peer) {
  auto stream = std::make_shared<TcpStream>(Key{}, runtime, executor, socket, std::move(acceptor),
                                            std::move(notify), initialReadSize, maxReadSize,
                                            timeout, peer);
  stream->post(&TcpStream::onStart);
  return stream;
}

// Runs in the creator's turn (the acceptor's); the socket is subscribed from here on, so the
// program stays alive until the start message and everything after it have run.
TcpStream::TcpStream(Key, runtime::Runtime& runtime, runtime::Executor executor, int socket,
                     std::shared_ptr<TcpAcceptor> acceptor,
                     std::unique_ptr<ConnectionNotify> notify, std::size_t initialReadSize,
                     std::size_t maxReadSize, Clock::duration timeout, const SocketAddress& peer)
    : Actor(executor),
      runtime_(&runtime),
      acceptor_(std::move(acceptor)),
      notify_(std::move(notify)),
      fd_(socket),
      readSizing_(initialReadSize, maxReadSize) {
  event_.emplace(runtime, executor, socket, SocketEvent::ReceiveKind | SocketEvent::SendKind);
  if (peer.length() != 0 && peer.length() <= sizeof peer_) {
    std::memcpy(&peer_, peer.data(), peer.length());
  }
  deadline_.timeout = std::max(timeout, Clock::duration::zero());
}

SocketAddress TcpStream::peerAddress() {
  SocketAddress address;
  if (fd_ < 0) return address;
  if (peer_.sin6_family == AF_INET || peer_.sin6_family == AF_INET6) {
    std::memcpy(address.data(), &peer_,
                peer_.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return address;
  }
  net::peerAddress(fd_, address);
  return address;
}

SocketAddress TcpStream::localAddress() {
  SocketAddress address;
  if (fd_ >= 0) net::localAddress(fd_, address);
  return address;
}

TcpStream::~TcpStream() {
  // Never started (its start message was dropped with its worker), or let go of as its loop was
  // torn down: the descriptor is still ours.
  watch_.detachForClose();
  if (fd_ >= 0) ::close(fd_);
  leavePlace();
}

void TcpStream::leavePlace() {
  if (!placed_) return;
  placed_ = false;
  runtime_->connectionLeft(executor());
}

// The socket is watched by this worker's loop from here, in the stream's own turn, so its
// readiness is handled on the thread that runs the stream rather than the acceptor's. The watch
// keeps the stream alive until the hard close.
void TcpStream::onStart() {
  if (!watch_.attach(executor(), fd_, true, *this, shared_from_this())) {
    // Counted by the acceptor but never announced to the notify: only the count is given back.
    ::close(fd_);
    fd_ = -1;
    connected_ = false;
    if (acceptor_) acceptor_->connectionClosed();
    shutdownStep();
    return;
  }
  watch_.prefetchOnReport(this, sizeof *this);
  // Responses leave in as few sends as the queue allows already; waiting for more to coalesce
  // would only delay the last piece of each one.
  if (!acceptor_ || !acceptor_->acceptedWithoutDelay()) {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (deadline_.timeout > Clock::duration::zero()) {
    Clock::time_point now = Clock::now();
    deadline_.lastReceived = now;
    deadline_.lastSent = now;
    // Looked at a few times per timeout, so a deadline is kept within a quarter of it.
    auto tick = std::clamp<Clock::duration>(deadline_.timeout / 4, std::chrono::milliseconds(10),
                                            std::chrono::seconds(1));
    deadline_.probeEvery = tick;
    sweepSlot_ =
        DeadlineSweep::of(executor()).add(shared_from_this(), now + deadline_.timeout, tick);
    timed_ = true;
  }
  notify_->accepted(*this);
  readable_ = true;
  // The request is read once the loop reports it, usually at its next look: that also holds
  // for one already waiting (the registration reports it), and costs no receive that finds
  // nothing when it is still on its way.
  postReceive();
}

// New readiness, in a turn of its own: what waits for it goes on.
void TcpStream::ioReady(unsigned) {
  if (receiving_ && !readPosted_ && watch_.readable()) {
    receiving_ = false;
    onReadable();
  }
  if (sending_ && connected_ && watch_.writable()) onWritable();
}

void TcpStream::runForNotify(std::shared_ptr<TcpStream> stream,
                             std::function<void(TcpStream&, ConnectionNotify&)> task) {
  runtime::Executor executor = stream->executor();
  runtime::post(executor, [stream = std::move(stream), task = std::move(task)]() mutable {
    stream->onNotifyTask(std::move(task));
  });
}

void TcpStream::onNotifyTask(std::function<void(TcpStream&, ConnectionNotify&)> task) {
  if (connected_ && notify_) task(*this, *notify_);
  shutdownStep();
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
