#include "runtime/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "runtime/heap_trimmer.hpp"

namespace troupe::runtime {

namespace detail {
thread_local void (*heldRelease)() = nullptr;
thread_local Outbox outbox;

void handOver() {
  // Nothing runs while the runs are pushed, so the outbox is walked in place and keeps its room.
  std::vector<Outgoing>& held = outbox.held;
  outbox.turns = 0;
  for (std::size_t i = 0; i < held.size();) {
    EventLoop* to = held[i].to;
    bool quiet = held[i].quiet;
    Message* oldest = held[i].message;
    Message* newest = oldest;
    oldest->next = nullptr;
    std::size_t end = i + 1;
    // Linked newest first, as the Inbox takes a run.
    for (; end < held.size() && held[end].to == to; ++end) {
      held[end].message->next = newest;
      newest = held[end].message;
      quiet = quiet && held[end].quiet;
    }
    to->deliver(newest, oldest, end - i, quiet);
    i = end;
  }
  held.clear();
}
}  // namespace detail

WorkerPool::WorkerPool(std::size_t threads) {
  loops_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<EventLoop>(*this));
}

WorkerPool::~WorkerPool() {
  stopThreads();
  awaitOutsideSenders();
}

Executor WorkerPool::nextExecutor() {
  return executorAt(next_.fetch_add(1, std::memory_order_relaxed));
}

Executor WorkerPool::executorAt(std::size_t index) const {
  return loops_[index % loops_.size()]->executor();
}

// A connection started where it was accepted costs no hand-over to another worker and no wake
// of one, and the system already hands arrivals to the workers that wait, so how busy a worker
// has been is left out: the connection moves only when another worker holds at least two fewer,
// so that a burst taken in one wake-up still spreads evenly. Of those with the fewest, the
// search starts one further each time.
Executor WorkerPool::placeConnectionNear(const Executor& here) {
  EventLoop& own = here.loop();
  std::size_t n = loops_.size();
  std::size_t start = rotor_.load(std::memory_order_relaxed);
  rotor_.store(start + 1, std::memory_order_relaxed);
  EventLoop* fewest = nullptr;
  std::int64_t least = 0;
  for (std::size_t i = 0; i < n; ++i) {
    EventLoop& loop = *loops_[(start + i) % n];
    std::int64_t count = std::max<std::int64_t>(loop.connectionCount(), 0);
    if (fewest == nullptr || count < least) {
      fewest = &loop;
      least = count;
    }
  }
  EventLoop* chosen = &own;
  if (std::max<std::int64_t>(own.connectionCount(), 0) > least + 1) chosen = fewest;
  chosen->connections().fetch_add(1, std::memory_order_relaxed);
  return chosen->executor();
}

void WorkerPool::connectionLeft(const Executor& executor) {
  executor.loop().connections().fetch_sub(1, std::memory_order_relaxed);
}

bool WorkerPool::startThreads() {
  stop_.store(false, std::memory_order_release);
  try {
    for (auto& l : loops_) {
      EventLoop* loop = l.get();
      threads_.emplace_back([this, loop] {
        detail::currentLoop = loop;
        loopWakes();
        loop->runUntilStopped(stop_);
        // Whatever the last turns held goes to its workers' queues, for drain to find: also what
        // was held back to be sent later (console lines waiting for their window).
        detail::releaseHeld();
        detail::handOver();
        detail::currentLoop = nullptr;
        loopSleeps();
      });
    }
  } catch (const std::system_error&) {
    stopThreads();
    return false;
  }
  return true;
}

void WorkerPool::stopThreads() {
  stop_.store(true, std::memory_order_release);
  for (auto& l : loops_) l->wake();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::size_t WorkerPool::pendingMessages() const {
  std::size_t total = 0;
  for (const auto& l : loops_) total += l->queuedHere();
  return total;
}

// The first wake after a quiet spell: the trimmer watches again.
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

// Every loop asleep, no subscription and nothing on its way, and no loop woke between the two
// looks at the loops: then nothing can run again. Messages still on their way to sleeping loops
// are quiet ones, waiting for a wake that nothing else will bring: the loops are woken for them.
bool WorkerPool::finished() {
  std::uint64_t before = awakeState();
  if ((before & CountMask) != 0 || noisyCount() != 0) return false;
  if (messagesInFlight() != 0) {
    for (auto& l : loops_) l->wake();
    return false;
  }
  return awakeState() == before;
}

std::uint64_t WorkerPool::handledTotal() const {
  std::uint64_t total = 0;
  for (const auto& l : loops_) total += l->handled();
  return total;
}

// Sleeps until the program is finished. While messages flow it also wakes once per trimmer
// window, so the trimmer sees the load fall off; after a whole window in which nothing ran it
// sleeps until the next wake of a loop or the end.
void WorkerPool::supervise() {
  using Clock = std::chrono::steady_clock;
  HeapTrimmer trimmer;
  std::uint64_t windowTotal = handledTotal();
  Clock::time_point windowStart = Clock::now();
  std::unique_lock lock(mutex_);
  woken_ = false;
  for (;;) {
    if (finished()) return;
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
// the loops runs nothing; a message posted late to a loop is not lost.
std::size_t WorkerPool::drain() {
  std::size_t total = 0;
  for (;;) {
    std::size_t ran = 0;
    for (auto& l : loops_) {
      // Messages run here see the loop they belong to, as on its own thread.
      detail::currentLoop = l.get();
      ran += l->runReady();
      // What the turns held back goes too, and is run in the next round.
      if (detail::releaseHeld()) ++ran;
      detail::handOver();
      detail::currentLoop = nullptr;
    }
    total += ran;
    if (ran == 0) return total;
  }
}

bool WorkerPool::run() {
  if (loops_.empty()) return false;
  for (const auto& l : loops_) {
    if (!l->usable()) return false;
  }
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
