#include "net/tcp_stream.hpp"

#include <algorithm>
#include <utility>

#include <unistd.h>

#include "net/deadline_sweep.hpp"
#include "net/tcp_acceptor.hpp"

namespace troupe::net {

std::shared_ptr<TcpStream> TcpStream::start(runtime::Runtime& runtime,
                                            runtime::Executor executor, asio::ip::tcp protocol,
                                            int socket, std::shared_ptr<TcpAcceptor> acceptor,
                                            std::unique_ptr<ConnectionNotify> notify,
                                            std::size_t initialReadSize, std::size_t maxReadSize,
                                            Clock::duration timeout, const SocketAddress& peer) {
  auto stream = std::make_shared<TcpStream>(Key{}, runtime, std::move(executor), protocol, socket,
                                            std::move(acceptor), std::move(notify),
                                            initialReadSize, maxReadSize, timeout, peer);
  stream->post(&TcpStream::onStart);
  return stream;
}

// Runs in the creator's turn (the acceptor's); the socket is subscribed from here on, so the
// program stays alive until the start message and everything after it have run.
TcpStream::TcpStream(Key, runtime::Runtime& runtime, runtime::Executor executor,
                     asio::ip::tcp protocol, int socket, std::shared_ptr<TcpAcceptor> acceptor,
                     std::unique_ptr<ConnectionNotify> notify, std::size_t initialReadSize,
                     std::size_t maxReadSize, Clock::duration timeout, const SocketAddress& peer)
    : Actor(executor),
      acceptor_(std::move(acceptor)),
      notify_(std::move(notify)),
      socket_(executor),
      protocol_(protocol),
      accepted_(socket),
      peer_(peer),
      readSizing_(initialReadSize, maxReadSize) {
  event_.emplace(runtime, executor, socket, SocketEvent::ReceiveKind | SocketEvent::SendKind);
  deadline_.timeout = std::max(timeout, Clock::duration::zero());
}

SocketAddress TcpStream::peerAddress() {
  SocketAddress address;
  if (!socket_.is_open()) return address;
  if (peer_.family() == AF_INET || peer_.family() == AF_INET6) return peer_;
  net::peerAddress(socket_.native_handle(), address);
  return address;
}

SocketAddress TcpStream::localAddress() {
  SocketAddress address;
  if (socket_.is_open()) net::localAddress(socket_.native_handle(), address);
  return address;
}

TcpStream::~TcpStream() {
  // Never started (its start message was dropped with its worker): the descriptor is still ours.
  if (accepted_ >= 0) ::close(accepted_);
}

// The socket joins this worker's context here, in the stream's own turn, so its registration is
// made on the thread that will run its completions rather than the acceptor's.
void TcpStream::onStart() {
  std::error_code failed;
  socket_.assign(protocol_, accepted_, failed);
  if (failed) {
    // Counted by the acceptor but never announced to the notify: only the count is given back.
    ::close(accepted_);
    accepted_ = -1;
    connected_ = false;
    if (acceptor_) acceptor_->connectionClosed();
    shutdownStep();
    return;
  }
  accepted_ = -1;
  adoptAccepted(socket_);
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
    deadline_.probeEvery = tick;
    sweepSlot_ =
        DeadlineSweep::of(executor()).add(shared_from_this(), now + deadline_.timeout, tick);
    timed_ = true;
  }
  notify_->accepted(*this);
  readable_ = true;
  // A client usually sends its request as soon as it has connected: try for it at once.
  receiveNow();
}

// The final notification: nothing refers to the subscription any more.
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

void TcpStream::onReleased() {
  event_.reset();
  // The notify is never called after the hard close; dropping it and the acceptor here breaks any
  // cycle through them back to this stream.
  notify_.reset();
  acceptor_.reset();
}

}  // namespace troupe::net
