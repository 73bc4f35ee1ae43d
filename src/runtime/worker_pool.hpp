#pragma once

#include "runtime/runtime.hpp"

#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace troupe::runtime {

/// The process's runtime: one io_context per worker thread. Runs until no actor has work and no
/// noisy subscription is left.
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

 private:
  struct Worker {
    asio::io_context io{1};
    Activity activity;
  };

  bool startThreads();
  void stopThreads();
  bool quiet() const;
  std::size_t drain();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace troupe::runtime
