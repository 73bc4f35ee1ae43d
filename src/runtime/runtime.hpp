#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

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
// How it is kept: a worker's queue is every mailbox on that worker. A post to the poster's own
// worker enters it at once (the context is not made with the single-thread hint, which would keep
// a worker's posts to itself aside until its running message returns, behind posts from other
// threads). A post from a worker to another worker waits in the poster's outbox, with every other
// message that thread sends to other workers, in the order sent; the outbox is handed over, in
// that order, at the end of a turn once the worker has nothing else queued (it would wait next),
// or after MaxHeldTurns turns or MaxHeld messages. So the messages a worker sends across cost one
// post per run of them for one worker, and a message never leaves a worker ahead of one sent
// before it: causality between workers goes through these hand-overs, and a message that enters
// a queue after another is handled after it. A thread that holds messages back to batch them (the
// console does) must hand them over before it sends anything to another worker; see holdUntilSend.
// A turn that sends to another worker and then waits for it would wait for ever: actors never
// wait on one another.
// Hand-overs outside the runtime (the name lookup thread) answer on the asker's own worker, so
// they join its queue behind everything it had sent.

class Runtime;

/// The context of one worker: its queue is the mailbox of every actor that lives on it. It counts
/// its own outstanding work (messages queued or running), so a busy worker's counting stays on a
/// cache line of its own and workers never contend for one count.
class Context : public asio::io_context {
 public:
  explicit Context(Runtime& runtime)
      : asio::io_context(ASIO_CONCURRENCY_HINT_SAFE), runtime_(runtime) {}
  /// The runtime this context belongs to.
  Runtime& runtime() const { return runtime_; }

  /// A message has been queued here, or a completion has begun running here.
  void workBegun() { pending_.fetch_add(1, std::memory_order_relaxed); }
  /// A message or completion has run here.
  inline void workDone();
  /// Messages queued or running here, and messages this worker holds for others.
  std::size_t pending() const { return pending_.load(std::memory_order_seq_cst); }
  /// Messages and completions begun here so far; for load watching only.
  std::uint64_t handled() const { return handled_.load(std::memory_order_relaxed); }
  /// Called as each begins, on the thread running this context (the only writer).
  inline void begin();

 private:
  Runtime& runtime_;
  alignas(64) std::atomic<std::size_t> pending_{0};
  std::atomic<std::uint64_t> handled_{0};
};

/// The executor of one worker context; an actor lives on exactly one.
using Executor = asio::io_context::executor_type;

/// The scheduler actors live on: worker contexts and the count of noisy subscriptions. The
/// program is finished when no context has work and no subscription is left; the runtime learns
/// it from whichever decrement may have reached that point, never by looking.
class Runtime {
 public:
  virtual ~Runtime() = default;

  /// The executor for a new actor; successive calls go round the workers.
  virtual Executor nextExecutor() = 0;

  /// Number of worker contexts.
  virtual std::size_t workerCount() const = 0;

  /// Records a noisy subscription: while one exists the program does not end.
  void addNoisy() { noisy_.fetch_add(1, std::memory_order_seq_cst); }

  /// Releases a noisy subscription recorded with addNoisy.
  void removeNoisy() {
    if (noisy_.fetch_sub(1, std::memory_order_seq_cst) == 1) mayBeFinished();
  }

  /// Noisy subscriptions currently held.
  std::size_t noisyCount() const { return noisy_.load(std::memory_order_seq_cst); }

  /// Messages queued or running in every context, plus noisy subscriptions. Exact only while
  /// nothing runs; otherwise a snapshot that may be stale.
  std::size_t outstanding() const { return noisyCount() + pendingMessages(); }

  /// A message has begun; wakes a watcher that sleeps until the load resumes.
  void noticeLoad() {
    if (loadWatched_.load(std::memory_order_relaxed) &&
        loadWatched_.exchange(false, std::memory_order_acq_rel)) {
      loadResumed();
    }
  }

  /// Called when a context's work or the noisy count has just reached zero: the program may be
  /// finished. It may be busy again at once.
  virtual void mayBeFinished() {}

 protected:
  /// Messages queued or running over all contexts.
  virtual std::size_t pendingMessages() const = 0;
  /// Asks noticeLoad to call loadResumed at the next message.
  void watchForLoad() { loadWatched_.store(true, std::memory_order_release); }
  void stopWatchingForLoad() { loadWatched_.store(false, std::memory_order_relaxed); }
  /// The first message after watchForLoad has begun.
  virtual void loadResumed() {}

 private:
  std::atomic<std::size_t> noisy_{0};
  // Read by every message, written only when the watcher falls asleep or wakes: stays shared.
  alignas(64) std::atomic<bool> loadWatched_{false};
};

void Context::workDone() {
  // The noisy count is read after the decrement, and a subscription's release reads the contexts
  // after its own: of two that race to zero, one sees the other's.
  if (pending_.fetch_sub(1, std::memory_order_seq_cst) == 1 && runtime_.noisyCount() == 0) {
    runtime_.mayBeFinished();
  }
}

void Context::begin() {
  handled_.store(handled_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  runtime_.noticeLoad();
}

namespace detail {
// The context this thread is running, or null outside any.
extern thread_local Context* currentContext;
// The executor of the context this thread is running, or null outside a worker.
extern thread_local const Executor* currentExecutor;
// Set by whoever holds messages back on this thread; called, and cleared, before this thread
// sends to another worker.
extern thread_local void (*heldRelease)();

// A message held back on a worker thread for another worker, until the thread hands its outbox
// over.
struct HeldMessage {
  virtual ~HeldMessage() = default;
  virtual void run() = 0;
};
template <class F>
struct HeldOf final : HeldMessage {
  explicit HeldOf(F fn) : f(std::move(fn)) {}
  void run() override { f(); }
  F f;
};
struct Outgoing {
  Context* to;
  std::unique_ptr<HeldMessage> message;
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
// Posts the held messages, each run of them for one worker as one post, in the order sent.
void handOver();
// At the end of each turn on a worker: the outbox goes once nothing else is queued here (the
// thread is about to wait; held messages count as this worker's work until they go), or after a
// few turns.
inline void afterTurn(const Context* ctx) {
  if (outbox.held.empty()) return;
  if (ctx->pending() <= 1 + outbox.held.size() || ++outbox.turns >= MaxHeldTurns) handOver();
}

inline Context& contextOf(const Executor& ex) {
  // Every executor in the program comes from a Runtime, whose contexts are all Contexts.
  return static_cast<Context&>(ex.context());
}

// Hands over what this thread holds back before a message to `ex`, unless `ex` is this thread's
// own worker: a message queued there already waits behind the hold's own flush.
inline void releaseHeldBefore(const Executor& ex) {
  if (currentExecutor != nullptr && *currentExecutor == ex) return;
  void (*release)() = heldRelease;
  heldRelease = nullptr;
  release();
}

// A completion of an operation the runtime did not queue (a timer, a socket wait): counted while
// it runs, so the program cannot be found finished in the middle of it.
template <class F>
struct Counted {
  F f;
  // Forwards whatever the completion brings (an error code, a byte count) to the handler.
  template <class... Args>
  void operator()(Args&&... args) {
    Context* ctx = currentContext;
    if (ctx == nullptr) {
      f(std::forward<Args>(args)...);
      return;
    }
    ctx->workBegun();
    ctx->begin();
    {
      // Destroyed inside the turn: what its captures let go of may send messages too.
      F run = std::move(f);
      run(std::forward<Args>(args)...);
    }
    afterTurn(ctx);
    ctx->workDone();
  }
};

// A queued message: counted from its post until it has run.
template <class F>
struct Posted {
  F f;
  Context* ctx;
  void operator()() {
    ctx->begin();
    {
      // Destroyed inside the turn: what its captures let go of may send messages too.
      F run = std::move(f);
      run();
    }
    afterTurn(ctx);
    ctx->workDone();
  }
};
}  // namespace detail

/// The executor of the worker context the calling thread is running, or null when the thread
/// runs none (the main thread, a test's thread, a helper thread).
inline const Executor* currentExecutor() {
  return detail::currentExecutor;
}

/// Wraps a completion handler so that the runtime sees the worker busy while it runs.
template <class F>
detail::Counted<std::decay_t<F>> counted(F&& f) {
  return {std::forward<F>(f)};
}

/// Queues `f` behind everything already waiting on `ex`. Never runs it inline, even when called
/// from `ex`'s own thread, so a message to oneself always waits its turn. From a worker thread
/// to another worker it goes into the thread's outbox, and reaches `ex` when the outbox is handed
/// over, behind everything the thread sent before it.
template <class F>
void post(const Executor& ex, F&& f) {
  if (detail::heldRelease != nullptr) detail::releaseHeldBefore(ex);
  Context& ctx = detail::contextOf(ex);
  Context* here = detail::currentContext;
  if (here != nullptr && here != &ctx) {
    // Counted as work of the holder's until handed over, so the program is never found finished
    // while it is held, and no other worker waits for it.
    here->workBegun();
    detail::outbox.held.push_back(
        {&ctx, std::make_unique<detail::HeldOf<std::decay_t<F>>>(std::forward<F>(f))});
    if (detail::outbox.held.size() >= detail::MaxHeld) detail::handOver();
    return;
  }
  ctx.workBegun();
  asio::post(ex, detail::Posted<std::decay_t<F>>{std::forward<F>(f), &ctx});
}

/// For code that holds messages back on a worker thread to send them together later: `release`
/// is called (once) before this thread next sends a message to another worker, and must send
/// what is held. The holder still flushes on its own by a message to its own worker, which the
/// runtime queues behind everything sent before it.
inline void holdUntilSend(void (*release)()) {
  detail::heldRelease = release;
}

/// Base of every actor: its state lives in the derived class, its mailbox is the queue of the
/// worker context behind its executor. Public operations of an actor post; private handlers run
/// in the actor's turn.
template <class Derived>
class Actor : public std::enable_shared_from_this<Derived> {
 public:
  explicit Actor(Executor executor) : executor_(std::move(executor)) {}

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

 private:
  Executor executor_;
};

}  // namespace troupe::runtime
