#include "runtime/worker_pool.hpp"

#include <chrono>
#include <system_error>

#include "runtime/heap_trimmer.hpp"

namespace troupe::runtime {

namespace detail {
thread_local Activity* currentActivity = nullptr;
thread_local const Executor* currentExecutor = nullptr;
}  // namespace detail

namespace {
constexpr auto checkInterval = std::chrono::milliseconds(5);
}

WorkerPool::WorkerPool(std::size_t threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
}

WorkerPool::~WorkerPool() {
  stopThreads();
}

Executor WorkerPool::nextExecutor() {
  return executorAt(next_.fetch_add(1, std::memory_order_relaxed));
}

Executor WorkerPool::executorAt(std::size_t index) const {
  return workers_[index % workers_.size()]->io.get_executor();
}

bool WorkerPool::startThreads() {
  try {
    for (auto& w : workers_) {
      Worker* worker = w.get();
      worker->io.restart();
      threads_.emplace_back([worker] {
        detail::currentActivity = &worker->activity;
        const Executor executor = worker->io.get_executor();
        detail::currentExecutor = &executor;
        // The guard keeps run() from returning when this context runs dry while others still
        // have work that may post to it; only stop() ends it.
        auto guard = asio::make_work_guard(worker->io);
        worker->io.run();
        detail::currentExecutor = nullptr;
        detail::currentActivity = nullptr;
      });
    }
  } catch (const std::system_error&) {
    stopThreads();
    return false;
  }
  return true;
}

void WorkerPool::stopThreads() {
  for (auto& w : workers_) w->io.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// Quiet: no noisy subscription and every worker between messages.
bool WorkerPool::quiet() const {
  if (noisyCount() != 0) return false;
  for (const auto& w : workers_) {
    if (w->activity.started.load(std::memory_order_relaxed) !=
        w->activity.finished.load(std::memory_order_acquire)) {
      return false;
    }
  }
  return true;
}

// With the threads joined, runs whatever is still queued on this thread until a full round over
// the contexts runs nothing; a message posted late to a context is not lost.
std::size_t WorkerPool::drain() {
  std::size_t total = 0;
  for (;;) {
    std::size_t ran = 0;
    for (auto& w : workers_) {
      w->io.restart();
      // Messages run here see the context they belong to, as on its own thread.
      const Executor executor = w->io.get_executor();
      detail::currentExecutor = &executor;
      ran += w->io.poll();
      detail::currentExecutor = nullptr;
    }
    total += ran;
    if (ran == 0) return total;
  }
}

bool WorkerPool::run() {
  if (workers_.empty()) return false;
  for (;;) {
    if (!startThreads()) return false;
    // Finished means quiet twice in a row with nothing run in between. A message waiting in a
    // queue is run within an interval unless its thread is starved; the drain below catches that.
    std::uint64_t lastTotal = ~std::uint64_t{0};
    int quietChecks = 0;
    HeapTrimmer trimmer;
    while (quietChecks < 2) {
      std::this_thread::sleep_for(checkInterval);
      std::uint64_t total = 0;
      for (const auto& w : workers_) total += w->activity.finished.load(std::memory_order_acquire);
      // This thread runs no messages, so a trim here holds up a worker only for as long as it
      // waits on the allocator, and only when the load has fallen off.
      trimmer.observe(total, std::chrono::steady_clock::now());
      if (quiet() && total == lastTotal) {
        ++quietChecks;
      } else {
        quietChecks = 0;
      }
      lastTotal = total;
    }
    stopThreads();
    // Late messages that ran may have left work or a subscription behind: start over then.
    if (drain() == 0 && noisyCount() == 0) return true;
  }
}

}  // namespace troupe::runtime
