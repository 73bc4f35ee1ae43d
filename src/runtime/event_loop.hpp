#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/executor.hpp"
#include "runtime/inbox.hpp"
#include "runtime/io_watch.hpp"
#include "runtime/message.hpp"
#include "runtime/timer.hpp"

namespace troupe::runtime {

class Runtime;

/// One worker's loop: the mailbox of every actor living on it (a list its own thread posts to
/// without any lock or atomic operation, and an Inbox other threads post to in runs), the waits
/// for readiness of the descriptors its actors own (one epoll set, each descriptor added once),
/// and their timers, kept by the same wait. A post from another thread wakes the loop only when
/// it sleeps. Everything here but deliver and wake runs on the loop's own thread.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  /// Most messages run from the mailbox before the loop looks for readiness again.
  static constexpr std::size_t TurnsPerPass = 128;
  /// Quiet messages (which wake no one) that may wait in a sleeping loop's inbox before the
  /// next one wakes it after all.
  static constexpr std::size_t QuietBound = 64;
  /// How long a loop holding spares (message nodes, queue storage) stays quiet before it gives
  /// them, and the heap's free memory, back to the system.
  static constexpr int QuietTrimMs = 1000;

  /// A loop of `runtime`; usable() tells whether the system gave it what it needs.
  explicit EventLoop(Runtime& runtime);
  /// Lets go of everything still queued, waiting or watched, without running it.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Runtime& runtime() const { return runtime_; }
  const Executor& executor() const { return executor_; }
  bool usable() const { return epoll_ >= 0 && wake_ >= 0; }

  /// On the loop's own thread: `message` joins the mailbox behind everything in it.
  void queue(Message* message) { local_.push(message); }
  /// From any thread: a run of `count` messages linked newest first joins the mailbox behind
  /// everything delivered before it. Wakes the loop if it sleeps, unless `quiet`, in which case
  /// the run waits for the loop's next wake (or the QuietBound).
  void deliver(Message* newest, Message* oldest, std::size_t count, bool quiet);
  /// From any thread: ends the loop's current sleep, if any.
  void wake();
  /// From now on quiet messages wake this loop like any other: for an actor that has begun to
  /// act on what they tell it (a server that stops). Called on the loop's thread.
  void wakeForQuiet() { quietWakes_.store(true, std::memory_order_seq_cst); }

  /// On the loop's thread: nothing more is queued or ready to run in this pass.
  bool nothingQueued() const { return local_.empty() && readyHead_ == nullptr; }
  /// Messages queued on the loop's own list (its thread, or while it is stopped).
  std::size_t queuedHere() const { return local_.size(); }

  /// The worker's thread: runs passes until `stop` is set (and the loop woken).
  void runUntilStopped(const std::atomic<bool>& stop);
  /// Runs at most one turn: a message, a timer or a readiness report; when none is ready, waits
  /// up to `wait` for one first. Returns how many ran (0 or 1).
  std::size_t runOne(Clock::duration wait);
  /// Runs everything ready now, including what that queues, without waiting; returns how many.
  std::size_t runReady();

  /// Connections placed on this loop and not yet gone (see Runtime::placeConnectionNear).
  std::atomic<std::int64_t>& connections() { return connections_; }
  std::int64_t connectionCount() const { return connections_.load(std::memory_order_relaxed); }
  /// Turns run so far; for load watching only.
  std::uint64_t handled() const { return handled_.load(std::memory_order_relaxed); }

  /// Base of what a loop keeps one of per type, made on first use (the deadline sweep).
  struct Service {
    virtual ~Service() = default;
  };
  /// The loop's T, made from its executor on first use; on the loop's thread.
  template <class T>
  T& service() {
    static const char key = 0;
    for (auto& [k, s] : services_) {
      if (k == &key) return static_cast<T&>(*s);
    }
    services_.emplace_back(&key, std::make_unique<T>(executor_));
    return static_cast<T&>(*services_.back().second);
  }

 private:
  friend class IoWatch;
  friend class Timer;
  friend void afterTurn(EventLoop& loop);

  // What a watch is registered for: reads, writes too, or reads shared with other loops.
  static constexpr unsigned WatchReads = 0;
  static constexpr unsigned WatchWrites = 1;
  static constexpr unsigned WatchShared = 2;
  bool attach(IoWatch& watch, int fd, unsigned mode);
  void detach(IoWatch& watch);
  void arm(Timer& timer);
  void disarm(Timer& timer);

  std::size_t pass(bool mayWait);
  void takeInbox();
  bool runOneMessage();
  bool fireOneDue(Clock::time_point now);
  std::size_t fireDue();
  int waitTimeout() const;
  int pollIo(int timeout);
  bool runOneReady();
  void dropEverything();
  void letGoOfReleased();

  void heapUp(std::size_t slot);
  void heapDown(std::size_t slot);
  void heapSwap(std::size_t a, std::size_t b);

  Runtime& runtime_;
  Executor executor_{*this};
  int epoll_ = -1;
  int wake_ = -1;  // eventfd; readable while a wake is owed

  MessageList local_;
  // Written by other threads: on lines of their own.
  alignas(64) Inbox inbox_;
  alignas(64) std::atomic<bool> sleeping_{false};
  std::atomic<std::size_t> quietWaiting_{0};
  std::atomic<bool> quietWakes_{false};

  alignas(64) std::atomic<std::uint64_t> handled_{0};
  // Raised by the thread placing connections, lowered wherever they go.
  alignas(64) std::atomic<std::int64_t> connections_{0};

  std::vector<Timer*> heap_;  // waits, earliest first
  IoWatch* readyHead_ = nullptr;
  IoWatch* readyTail_ = nullptr;
  IoWatch* attached_ = nullptr;
  // Keepers of watches detached in the current turn: let go of once the turn is over, as the
  // handler being run may be what one of them keeps.
  std::vector<std::shared_ptr<void>> released_;
  epoll_event events_[256];
  std::vector<std::pair<const void*, std::unique_ptr<Service>>> services_;
  bool down_ = false;
};

namespace detail {
// The loop this thread is running, or null outside any.
extern thread_local EventLoop* currentLoop;
}  // namespace detail

/// After each turn on `loop`: hands over the outbox when its time has come and lets go of what
/// the turn detached.
void afterTurn(EventLoop& loop);

}  // namespace troupe::runtime
