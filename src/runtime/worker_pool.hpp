#pragma once

#include "runtime/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace troupe::runtime {

/// The process's runtime: one context per worker thread. Runs until no message is queued or
/// running and no noisy subscription is left. The calling thread sleeps meanwhile: it is woken
/// when the outstanding work reaches zero, and, for the heap trimmer, by the first message after
/// a quiet spell, so an idle program wakes no thread at all.
class WorkerPool final : public Runtime {
 public:
  /// Builds `threads` worker contexts; nothing runs until run().
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool() override;

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Executor nextExecutor() override;
  std::size_t workerCount() const override { return workers_.size(); }

  /// Executor of worker `index` (modulo the worker count).
  Executor executorAt(std::size_t index) const;

  /// Starts the worker threads and returns once the program is finished. False when the threads
  /// could not be started.
  bool run();

  void mayBeFinished() override;

 protected:
  std::size_t pendingMessages() const override;
  void loadResumed() override;

 private:
  struct Worker {
    explicit Worker(Runtime& runtime) : io(runtime) {}
    Context io;
  };

  bool startThreads();
  void stopThreads();
  void supervise();
  void wake();
  std::uint64_t handledTotal() const;
  std::size_t drain();

  // Before the workers: what their queued messages let go of as the contexts are destroyed may
  // still release a subscription, and that wakes the supervisor.
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  bool woken_ = false;  // guarded by mutex_

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace troupe::runtime
