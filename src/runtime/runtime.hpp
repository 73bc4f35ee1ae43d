#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/event_loop.hpp"
#include "runtime/executor.hpp"
#include "runtime/message.hpp"

namespace troupe::runtime {

// Message order the runtime guarantees, and that the actors rely on:
//
//  1. Per sender: messages from one actor to another are handled in the order sent.
//  2. Causal: a message is never overtaken by one sent after it through any chain of actors.
//     If A sends X to C and then anything to B, and B (or an actor B tells, and so on) then
//     sends Y to C, C handles X before Y. So the lines a start-up message prints come out
//     before any line printed by what it started, and a message reaches a new actor after
//     whatever its creator sent it first.
//  3. A message an actor sends to itself waits behind those already in its mailbox.
//  4. Objects running inside an actor are called synchronously in its turn.
//
// How it is kept: a worker's mailbox is one first-in first-out list for every actor on it, fed
// by the worker's own thread directly and by other threads through the worker's Inbox, whose
// runs join the list in the order they were pushed. A post to the poster's own worker joins the
// list at once. A post from a worker to another worker waits in the poster's outbox, with every
// other message that thread sends to other workers, in the order sent; the outbox is handed over,
// in that order, once the worker has nothing else queued for this pass (it would look for
// readiness or wait next), or after MaxHeldTurns turns or MaxHeld messages, each run of it for one
// worker pushed as one run. So the messages a worker sends across cost one push per run of them
// for one worker, and a message never leaves a worker ahead of one sent before it: causality
// between workers goes through these hand-overs, and a message that enters a mailbox after
// another is handled after it. A thread that holds messages back to batch them (the console
// does) must hand them over before it sends anything to another worker; see holdUntilSend.
// A turn that sends to another worker and then waits for it would wait for ever: actors never
// wait on one another.
// Hand-overs outside the runtime (the name lookup thread) push straight into the asker's Inbox,
// behind everything it had sent.

/// The scheduler actors live on: worker loops and the count of noisy subscriptions. The program
/// is finished when no loop has work, no message is on its way and no subscription is left; the
/// runtime learns it when the last loop falls asleep, never by looking while they run.
class Runtime {
 public:
  virtual ~Runtime() = default;

  /// The executor for a new actor; successive calls go round the workers.
  virtual Executor nextExecutor() = 0;
  /// The executor for a connection taken on `here`'s worker: that worker, unless another one
  /// holds clearly fewer connections. Each placement is given back with connectionLeft once the
  /// connection is gone.
  virtual Executor placeConnectionNear(const Executor& here) {
    (void)here;
    return nextExecutor();
  }
  /// A connection placed on `executor` is gone; from any thread.
  virtual void connectionLeft(const Executor&) {}

  /// Number of worker loops.
  virtual std::size_t workerCount() const = 0;
  /// Executor of worker `index` (modulo the worker count).
  virtual Executor executorAt(std::size_t index) const = 0;

  /// Records a noisy subscription: while one exists the program does not end.
  void addNoisy() { noisy_.fetch_add(1, std::memory_order_seq_cst); }

  /// Releases a noisy subscription recorded with addNoisy.
  void removeNoisy() {
    if (noisy_.fetch_sub(1, std::memory_order_seq_cst) == 1 && awakeLoops() == 0) {
      mayBeFinished();
    }
  }

  /// Noisy subscriptions currently held.
  std::size_t noisyCount() const { return noisy_.load(std::memory_order_seq_cst); }

  /// Messages queued or on their way, plus noisy subscriptions. Exact only while nothing runs;
  /// otherwise a snapshot that may be stale.
  std::size_t outstanding() const { return noisyCount() + pendingMessages() + messagesInFlight(); }

  /// Called when the last loop falls asleep or the last subscription goes: the program may be
  /// finished. It may be busy again at once.
  virtual void mayBeFinished() {}

  // For the loops.
  /// `count` messages are pushed to a loop's Inbox (counted before the push).
  void messagesSent(std::size_t count) { inFlight_.fetch_add(count, std::memory_order_seq_cst); }
  /// `count` messages were taken from a loop's Inbox into its own list.
  void messagesTaken(std::size_t count) { inFlight_.fetch_sub(count, std::memory_order_seq_cst); }
  /// A thread outside every worker is about to deliver to a loop, or has done so: the loop may
  /// run the message and the program finish while the sender still reads the loop's flags, so
  /// the loops are not destroyed while a delivery is under way.
  void outsideSendBegins() { outsideSenders_.fetch_add(1, std::memory_order_seq_cst); }
  void outsideSendEnds() { outsideSenders_.fetch_sub(1, std::memory_order_release); }
  /// A loop is about to sleep.
  void loopSleeps() {
    std::uint64_t now = awake_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if ((now & CountMask) == 0 && noisyCount() == 0) mayBeFinished();
  }
  /// A loop has woken (or started); each wake also moves the epoch in the high bits, so that a
  /// watcher can tell that something ran between two looks.
  void loopWakes() {
    awake_.fetch_add(EpochStep + 1, std::memory_order_seq_cst);
    noticeLoad();
  }

 protected:
  static constexpr std::uint64_t CountMask = 0xffffffffu;
  static constexpr std::uint64_t EpochStep = std::uint64_t{1} << 32;

  /// Messages queued on the loops' own lists.
  virtual std::size_t pendingMessages() const = 0;
  /// Messages pushed to an Inbox and not yet taken.
  std::size_t messagesInFlight() const {
    return static_cast<std::size_t>(inFlight_.load(std::memory_order_seq_cst));
  }
  /// Loops awake (low bits) and wakes so far (high bits).
  std::uint64_t awakeState() const { return awake_.load(std::memory_order_seq_cst); }
  std::uint64_t awakeLoops() const { return awakeState() & CountMask; }

  /// Asks the next wake to call loadResumed.
  void watchForLoad() { loadWatched_.store(true, std::memory_order_release); }
  void stopWatchingForLoad() { loadWatched_.store(false, std::memory_order_relaxed); }
  /// The first wake after watchForLoad.
  virtual void loadResumed() {}

 protected:
  /// For a runtime about to destroy its loops: waits out deliveries from outside threads still
  /// under way. Each is a few instructions past its push, so the wait is short.
  void awaitOutsideSenders() const {
    while (outsideSenders_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

 private:
  void noticeLoad() {
    if (loadWatched_.load(std::memory_order_relaxed) &&
        loadWatched_.exchange(false, std::memory_order_acq_rel)) {
      loadResumed();
    }
  }

  std::atomic<std::size_t> noisy_{0};
  std::atomic<std::int64_t> inFlight_{0};
  std::atomic<std::int64_t> outsideSenders_{0};
  alignas(64) std::atomic<std::uint64_t> awake_{0};
  // Read at every wake, written only when the watcher falls asleep or wakes: stays shared.
  alignas(64) std::atomic<bool> loadWatched_{false};
};

namespace detail {
// Set by whoever holds messages back on this thread; called, and cleared, before this thread
// sends to another worker.
extern thread_local void (*heldRelease)();

// A message held back on a worker thread for another worker, until the thread hands its outbox
// over.
struct Outgoing {
  EventLoop* to;
  Message* message;
  bool quiet;
};
// A worker thread's messages for other workers, in the order sent.
struct Outbox {
  std::vector<Outgoing> held;
  int turns = 0;  // turns run since the outbox was last handed over
};
extern thread_local Outbox outbox;
// Most messages held, and most turns run with messages held, before the outbox is handed over.
inline constexpr std::size_t MaxHeld = 32;
inline constexpr int MaxHeldTurns = 16;
// Pushes the held messages, each run of them for one worker as one run, in the order sent.
void handOver();

// Calls, and clears, what holds messages back on this thread: for a thread that stops running
// its loop, so that nothing held is left behind. True when there was something to call.
inline bool releaseHeld() {
  void (*release)() = heldRelease;
  if (release == nullptr) return false;
  heldRelease = nullptr;
  release();
  return true;
}

// Hands over what this thread holds back before a message to `to`, unless `to` is this thread's
// own worker: a message queued there already waits behind the hold's own flush.
inline void releaseHeldBefore(const EventLoop& to) {
  if (currentLoop == &to) return;
  void (*release)() = heldRelease;
  heldRelease = nullptr;
  release();
}

inline void send(const Executor& ex, Message* message, bool quiet) {
  EventLoop& to = ex.loop();
  if (heldRelease != nullptr) releaseHeldBefore(to);
  EventLoop* here = currentLoop;
  if (here == &to) {
    to.queue(message);
    return;
  }
  if (here != nullptr) {
    outbox.held.push_back({&to, message, quiet});
    if (outbox.held.size() >= MaxHeld) handOver();
    return;
  }
  // From outside any worker: straight into the loop's Inbox.
  Runtime& runtime = to.runtime();
  runtime.outsideSendBegins();
  to.deliver(message, message, 1, quiet);
  runtime.outsideSendEnds();
}
}  // namespace detail

/// The executor of the worker loop the calling thread is running, or null when the thread
/// runs none (the main thread, a test's thread, a helper thread).
inline const Executor* currentExecutor() {
  return detail::currentLoop != nullptr ? &detail::currentLoop->executor() : nullptr;
}

/// Queues `f` behind everything already waiting on `ex`. Never runs it inline, even when called
/// from `ex`'s own thread, so a message to oneself always waits its turn. From a worker thread
/// to another worker it goes into the thread's outbox, and reaches `ex` when the outbox is handed
/// over, behind everything the thread sent before it.
template <class F>
void post(const Executor& ex, F&& f) {
  detail::send(ex, detail::makeMessage(std::forward<F>(f)), false);
}

/// As post, in the same order, but the message wakes no sleeping worker: it waits for `ex`'s
/// next wake for anything else (or until a few such messages wait). For bookkeeping a worker
/// need not act on at once: a connection telling the server it came or went.
template <class F>
void postQuiet(const Executor& ex, F&& f) {
  detail::send(ex, detail::makeMessage(std::forward<F>(f)), true);
}

/// For code that holds messages back on a worker thread to send them together later: `release`
/// is called (once) before this thread next sends a message to another worker, and must send
/// what is held. The holder still flushes on its own by a message to its own worker, which the
/// runtime queues behind everything sent before it.
inline void holdUntilSend(void (*release)()) {
  detail::heldRelease = release;
}

/// Base of every actor: its state lives in the derived class, its mailbox is the queue of the
/// worker loop behind its executor. Public operations of an actor post; private handlers run
/// in the actor's turn.
template <class Derived>
class Actor : public std::enable_shared_from_this<Derived> {
 public:
  explicit Actor(Executor executor) : executor_(executor) {}

  /// The executor whose queue is this actor's mailbox.
  const Executor& executor() const { return executor_; }

 protected:
  /// Queues a call of `op` with `args` in this actor's own mailbox.
  template <class... Params, class... Args>
  void post(void (Derived::*op)(Params...), Args&&... args) {
    runtime::post(executor_,
                  [self = this->shared_from_this(), op,
                   ... a = std::forward<Args>(args)]() mutable { ((*self).*op)(std::move(a)...); });
  }

  /// As post, but the message wakes no sleeping worker (see runtime::postQuiet).
  template <class... Params, class... Args>
  void postQuiet(void (Derived::*op)(Params...), Args&&... args) {
    runtime::postQuiet(executor_, [self = this->shared_from_this(), op,
                                   ... a = std::forward<Args>(args)]() mutable {
      ((*self).*op)(std::move(a)...);
    });
  }

 private:
  Executor executor_;
};

}  // namespace troupe::runtime
