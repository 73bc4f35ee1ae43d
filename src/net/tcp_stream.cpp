#include "net/tcp_stream.hpp"

#include <algorithm>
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
      readSizing_(initialReadSize, maxReadSize) {
  event_.emplace(runtime, executor(), socket_.native_handle(),
                 SocketEvent::ReceiveKind | SocketEvent::SendKind);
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

// The final notification: nothing refers to the subscription any more.
void TcpStream::onReleased() {
  event_.reset();
  // The notify is never called after the hard close; dropping it and the acceptor here breaks any
  // cycle through them back to this stream.
  notify_.reset();
  acceptor_.reset();
}

}  // namespace troupe::net
