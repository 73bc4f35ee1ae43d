#pragma once

#include "runtime/event_loop.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace troupe::runtime {

/// The process's runtime: one loop per worker thread. Runs until no message is queued or on its
/// way and no noisy subscription is left. The calling thread sleeps meanwhile: it is woken when
/// the last loop falls asleep, and, for the heap trimmer, by the first wake after a quiet spell,
/// so an idle program wakes no thread at all.
class WorkerPool final : public Runtime {
 public:
  /// Builds `threads` worker loops; nothing runs until run().
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool() override;

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Executor nextExecutor() override;
  Executor placeConnectionNear(const Executor& here) override;
  void connectionLeft(const Executor& executor) override;
  std::size_t workerCount() const override { return loops_.size(); }
  Executor executorAt(std::size_t index) const override;

  /// Starts the worker threads and returns once the program is finished. False when the loops
  /// or the threads could not be made.
  bool run();

  void mayBeFinished() override;

 protected:
  std::size_t pendingMessages() const override;
  void loadResumed() override;

 private:
  bool startThreads();
  void stopThreads();
  void supervise();
  bool finished();
  void wake();
  std::uint64_t handledTotal() const;
  std::size_t drain();

  // Before the loops: what their queued messages let go of as the loops are destroyed may still
  // release a subscription, and that wakes the supervisor.
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  bool woken_ = false;  // guarded by mutex_

  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};
  // Where the search for a connection's loop starts, so that equals take turns.
  std::atomic<std::size_t> rotor_{0};
};

}  // namespace troupe::runtime
