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
#include <vector>

namespace troupe::net {

/// The actor that owns one listening TCP socket: it accepts connections while fewer than its
/// limit are open, every one waiting at each wake-up (up to MaxAcceptsPerTurn a turn), asks its
/// notify for each one's ConnectionNotify and starts a TcpStream for it, and closes the socket on
/// request. The socket is watched by every worker's loop once, for its whole life, and each
/// worker the system wakes for an arrival takes it and starts its stream there, unless another
/// worker is clearly less loaded; the limit counts the connections of every worker together.
class TcpAcceptor final : public runtime::Actor<TcpAcceptor> {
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
  ~TcpAcceptor();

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

  /// Synchronous in the acceptor's turn, for the notify inside one of its callbacks; called on
  /// another worker (in connected), the same as dispose.
  void close();
  /// Synchronous, in the notify's callbacks: the listening socket's address, the wildcard read
  /// as the loopback address (all zeros when there is no socket).
  SocketAddress localAddress();
  /// Synchronous, for the notify in notListening: why the socket could not be opened, or why it
  /// broke; empty while it listens.
  std::error_code listenError() const { return listenError_; }

 private:
  // One worker's share of the accepting: its loop's watch of the listening socket and what it
  // waits for. Touched only on that worker's thread.
  struct Lane;

  void onCreate();
  void onConnectionClosed();
  void onDispose();
  void onLaneStopped();
  void onBroken(std::error_code why);

  void startLane(Lane& lane);
  void stopLane(Lane& lane);
  void laneReady(Lane& lane);
  void acceptMore(Lane& lane);
  void onRetry(Lane& lane);
  void waitForAccept(Lane& lane);
  void acceptWaiting(Lane& lane);
  void spawn(Lane& lane, int socket, const SocketAddress& peer);
  void retryLater(Lane& lane);
  void brokenOn(Lane& lane, std::error_code why);
  bool reserve();
  void release();
  bool onHome() const;
  Lane& home() { return *lanes_.front(); }

  void closeHard(std::error_code why);
  void stopAccepting();
  void releaseIfIdle();
  void onReleased();
  bool belowLimit() const { return limit_ == 0 || count_.load(std::memory_order_acquire) < limit_; }

  runtime::Runtime& runtime_;
  // Called on every worker that accepts, at once on several (connected; see ListenNotify).
  std::unique_ptr<ListenNotify> notify_;
  std::string host_;
  std::string service_;
  Listener listener_;
  // The first is this actor's own worker's; one for each other worker follows.
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::optional<SocketEvent> event_;
  std::error_code listenError_;

  // In the acceptor's turns only.
  bool closed_ = false;
  bool stopped_ = false;     // the listening socket failed; nothing more is accepted
  std::size_t lanesOpen_ = 0;  // lanes not yet told to stop, or not yet done stopping

  // Read by every lane before it accepts; cleared by the acceptor when it stops accepting.
  std::atomic<bool> open_{false};
  std::uint64_t limit_;
  // Connections open, and accepts under way: a lane takes its place before it accepts, and gives
  // it back when nothing came; each closing stream lowers it on its own worker.
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint32_t> firstReadSize_;
  std::atomic<bool> noDelay_{false};
  std::size_t maxReadSize_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace troupe::net
