#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace troupe::runtime {

/// The executor of one worker context; an actor lives on exactly one.
using Executor = asio::io_context::executor_type;

/// Counts of messages a worker has begun and ended; the runtime reads them to tell a busy worker
/// from an idle one. Written only by the thread that runs the worker's context.
struct alignas(64) Activity {
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> finished{0};
};

namespace detail {
// The activity record of the worker running on this thread, or null outside a worker.
extern thread_local Activity* currentActivity;
// The executor of the context this thread is running, or null outside a worker.
extern thread_local const Executor* currentExecutor;

template <class F>
struct Counted {
  F f;
  // Forwards whatever the completion brings (an error code, a byte count) to the handler.
  template <class... Args>
  void operator()(Args&&... args) {
    Activity* a = currentActivity;
    if (a == nullptr) {
      f(std::forward<Args>(args)...);
      return;
    }
    // Only this thread writes these counters, so a plain load and store is enough.
    a->started.store(a->started.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    f(std::forward<Args>(args)...);
    a->finished.store(a->finished.load(std::memory_order_relaxed) + 1, std::memory_order_release);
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
/// from `ex`'s own thread, so a message to oneself always waits its turn.
template <class F>
void post(const Executor& ex, F&& f) {
  asio::post(ex, counted(std::forward<F>(f)));
}

/// The scheduler actors live on: worker contexts and the count of noisy subscriptions that keep
/// the program alive.
class Runtime {
 public:
  virtual ~Runtime() = default;

  /// The executor for a new actor; successive calls go round the workers.
  virtual Executor nextExecutor() = 0;

  /// Number of worker contexts.
  virtual std::size_t workerCount() const = 0;

  /// Records a noisy subscription: while one exists the program does not end.
  void addNoisy() { noisy_.fetch_add(1, std::memory_order_acq_rel); }

  /// Releases a noisy subscription recorded with addNoisy.
  void removeNoisy() { noisy_.fetch_sub(1, std::memory_order_acq_rel); }

  /// Noisy subscriptions currently held.
  std::size_t noisyCount() const { return noisy_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> noisy_{0};
};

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
