#include "runtime/worker_pool.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "runtime/heap_trimmer.hpp"

namespace troupe::runtime {

namespace detail {
thread_local Context* currentContext = nullptr;
thread_local const Executor* currentExecutor = nullptr;
thread_local void (*heldRelease)() = nullptr;
thread_local Outbox outbox;

namespace {
// One held message, as a turn of its own on `to`, counted as it was when handed over.
void runHeld(Context* to, std::unique_ptr<HeldMessage>& message) {
  to->begin();
  message->run();
  message.reset();
  afterTurn(to);
  to->workDone();
}
}  // namespace

void handOver() {
  // Nothing runs while the posts are made, so the outbox is walked in place and keeps its room.
  std::vector<Outgoing>& held = outbox.held;
  outbox.turns = 0;
  Context* from = currentContext;
  for (std::size_t i = 0; i < held.size();) {
    Context* to = held[i].to;
    std::size_t end = i;
    while (end < held.size() && held[end].to == to) {
      // The count moves to the receiver before it leaves the holder, so it never reads zero.
      to->workBegun();
      from->workDone();
      ++end;
    }
    if (end - i == 1) {
      asio::post(to->get_executor(), [to, message = std::move(held[i].message)]() mutable {
        runHeld(to, message);
      });
    } else {
      std::vector<std::unique_ptr<HeldMessage>> run;
      run.reserve(end - i);
      for (std::size_t k = i; k < end; ++k) run.push_back(std::move(held[k].message));
      asio::post(to->get_executor(), [to, run = std::move(run)]() mutable {
        for (auto& message : run) runHeld(to, message);
      });
    }
    i = end;
  }
  held.clear();
}
}  // namespace detail

WorkerPool::WorkerPool(std::size_t threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(*this));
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
        detail::currentContext = &worker->io;
        const Executor executor = worker->io.get_executor();
        detail::currentExecutor = &executor;
        // The guard keeps run() from returning when this context runs dry while others still
        // have work that may post to it; only stop() ends it.
        auto guard = asio::make_work_guard(worker->io);
        worker->io.run();
        // Whatever the last turns held goes to its workers' queues, for drain to find.
        detail::handOver();
        detail::currentExecutor = nullptr;
        detail::currentContext = nullptr;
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

std::size_t WorkerPool::pendingMessages() const {
  std::size_t total = 0;
  for (const auto& w : workers_) total += w->io.pending();
  return total;
}

// The first message after a quiet spell: the trimmer watches again.
void WorkerPool::loadResumed() {
  wake();
}

void WorkerPool::mayBeFinished() {
  wake();
}

void WorkerPool::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  wakeUp_.notify_one();
}

std::uint64_t WorkerPool::handledTotal() const {
  std::uint64_t total = 0;
  for (const auto& w : workers_) total += w->io.handled();
  return total;
}

// Sleeps until the outstanding work has reached zero. While messages flow it also wakes once per
// trimmer window, so the trimmer sees the load fall off; after a whole window in which nothing
// ran it sleeps until the next message or the end.
void WorkerPool::supervise() {
  using Clock = std::chrono::steady_clock;
  HeapTrimmer trimmer;
  std::uint64_t windowTotal = handledTotal();
  Clock::time_point windowStart = Clock::now();
  std::unique_lock lock(mutex_);
  woken_ = false;
  for (;;) {
    if (outstanding() == 0) return;
    Clock::time_point now = Clock::now();
    std::uint64_t total = handledTotal();
    // This thread runs no messages, so a trim here holds up a worker only for as long as it
    // waits on the allocator, and only when the load has fallen off.
    trimmer.observe(total, now);
    bool quiet = false;
    if (now - windowStart >= HeapTrimmer::window) {
      quiet = total == windowTotal;
      windowTotal = total;
      windowStart = now;
    }
    if (quiet) {
      watchForLoad();
      wakeUp_.wait(lock, [this] { return woken_; });
      stopWatchingForLoad();
    } else {
      wakeUp_.wait_for(lock, HeapTrimmer::window - (now - windowStart), [this] { return woken_; });
    }
    woken_ = false;
  }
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
      detail::currentContext = &w->io;
      ran += w->io.poll();
      detail::handOver();
      detail::currentContext = nullptr;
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
    supervise();
    stopThreads();
    // A message that ran as the threads stopped may have left work or a subscription behind:
    // start over then.
    if (drain() == 0 && outstanding() == 0) return true;
  }
}

}  // namespace troupe::runtime
