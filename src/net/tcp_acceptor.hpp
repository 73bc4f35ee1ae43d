#pragma once

#include "net/listen_notify.hpp"
#include "net/socket_address.hpp"
#include "net/socket_event.hpp"
#include "net/socket_ops.hpp"
#include "runtime/io_watch.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace troupe::net {

/// The actor that owns one listening TCP socket: it accepts connections while fewer than its
/// limit are open, every one waiting at each wake-up (up to MaxAcceptsPerTurn a turn), asks its
/// notify for each one's ConnectionNotify and starts a TcpStream for it on the worker that has
/// lately been least busy, and closes the socket on request. The socket is watched by its
/// worker's loop once, for its whole life.
class TcpAcceptor final : public runtime::Actor<TcpAcceptor>, private runtime::IoHandler {
  struct Key {
    explicit Key() = default;
  };

 public:
  /// How long accepting rests after a failure that may pass (no descriptors or memory left).
  static constexpr std::chrono::milliseconds RetryDelay{100};
  /// Most connections taken in one turn; the rest wait for a turn of their own, behind what
  /// else the worker has queued.
  static constexpr int MaxAcceptsPerTurn = 128;

  /// Makes the acceptor on the runtime's next worker and sends it its create message, which
  /// listens on `host` (empty: every local address) and `service` and reports listening or
  /// notListening to `notify`. At most `limit` connections are open at once (0: no limit); each
  /// gets `initialReadSize` and `maxReadSize` for its receives and `timeout` for its deadlines
  /// (zero: none). `runtime` outlives the acceptor.
  static std::shared_ptr<TcpAcceptor> create(
      runtime::Runtime& runtime, std::unique_ptr<ListenNotify> notify, std::string host,
      std::string service, std::uint64_t limit, std::size_t initialReadSize,
      std::size_t maxReadSize,
      std::chrono::steady_clock::duration timeout = std::chrono::steady_clock::duration::zero());

  /// For create only (the key is private).
  TcpAcceptor(Key, runtime::Runtime& runtime, runtime::Executor executor,
              std::unique_ptr<ListenNotify> notify, std::string host, std::string service,
              std::uint64_t limit, std::size_t initialReadSize, std::size_t maxReadSize,
              std::chrono::steady_clock::duration timeout);

  /// Called once by each TcpStream it started, at that connection's hard close, on the stream's
  /// worker. The count goes down at once; only a close that brings it back under the limit is a
  /// message to the acceptor (the one that may resume accepting).
  void connectionClosed();
  /// Thread-safe: the size a new connection's first receive is made with. It starts at the
  /// configured initial size and doubles, up to FirstReadCap, each time a connection's first
  /// receive fills it, so that a client's usual first request comes in one receive.
  std::uint32_t firstReadSize() const { return firstReadSize_.load(std::memory_order_relaxed); }
  /// Thread-safe: a connection's first receive filled all `size` bytes it was made with.
  void firstReadFilled(std::uint32_t size);
  /// Thread-safe: accepted sockets inherit the listener's TCP_NODELAY, so streams need not set it.
  bool acceptedWithoutDelay() const { return noDelay_.load(std::memory_order_relaxed); }

  /// Largest size firstReadSize grows to: a whole browser request head, and little more.
  static constexpr std::uint32_t FirstReadCap = 2048;
  /// Closes the listening socket; connections already open are not affected.
  void dispose();

  /// Synchronous, for the notify inside one of its callbacks: the same as dispose.
  void close();
  /// Synchronous, in the acceptor's turn: the listening socket's address, the wildcard read as
  /// the loopback address (all zeros when there is no socket).
  SocketAddress localAddress();
  /// Synchronous, for the notify in notListening: why the socket could not be opened, or why it
  /// broke; empty while it listens.
  std::error_code listenError() const { return listenError_; }

 private:
  void onCreate();
  void onConnectionClosed();
  void onDispose();
  void ioReady(unsigned events) override;
  void onAcceptMore();
  void onRetry();
  void onReleased();

  void waitForAccept();
  void acceptWaiting();
  void spawn(int socket, const SocketAddress& peer);
  void retryLater();
  void closeHard(std::error_code why);
  void stopWatching();
  void releaseIfIdle();
  bool belowLimit() const { return limit_ == 0 || count_.load(std::memory_order_acquire) < limit_; }

  runtime::Runtime& runtime_;
  std::unique_ptr<ListenNotify> notify_;
  std::string host_;
  std::string service_;
  Listener listener_;
  runtime::IoWatch watch_;
  runtime::Timer retryTimer_;
  std::optional<SocketEvent> event_;
  std::error_code listenError_;

  bool closed_ = false;
  bool stopped_ = false;   // the listening socket failed; nothing more is accepted
  bool paused_ = false;    // count reached limit; no wait is outstanding
  bool waiting_ = false;   // waiting for the listening socket to become readable
  bool retrying_ = false;  // the retry timer is running
  bool morePosted_ = false;  // a turn to take further waiting connections is queued
  std::uint64_t limit_;
  // Raised in the acceptor's turn, lowered by each closing stream on its own worker.
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint32_t> firstReadSize_;
  std::atomic<bool> noDelay_{false};
  std::size_t maxReadSize_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace troupe::net
