#include "net/tls_handshaker.hpp"

#include <malloc.h>
#include <openssl/err.h>

#include <memory>
#include <utility>

namespace troupe::net {

TlsHandshaker& TlsHandshaker::ofThisThread() {
  thread_local std::unique_ptr<TlsHandshaker> mine = std::make_unique<TlsHandshaker>();
  return *mine;
}

TlsHandshaker::TlsHandshaker() : thread_([this] { run(); }) {}

TlsHandshaker::~TlsHandshaker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void TlsHandshaker::submit(std::function<void()> step) {
  bool wasIdle;
  {
    std::lock_guard lock(mutex_);
    wasIdle = steps_.empty();
    steps_.push_back(std::move(step));
    activity_ = true;
  }
  // A thread that is still working through earlier steps finds this one without being woken.
  if (wasIdle) wake_.notify_one();
}

void TlsHandshaker::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return steps_.empty() && !running_; });
}

void TlsHandshaker::sessionEnded() {
  // Only every so many take the lock: a connection's end costs nothing more here.
  if (++endedHere_ < TrimAfter) return;
  endedHere_ = 0;
  {
    std::lock_guard lock(mutex_);
    trimDue_ = true;
    activity_ = true;
  }
  wake_.notify_one();
}

void TlsHandshaker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto ready = [this] { return stopping_ || !steps_.empty(); };
    if (trimDue_) {
      // Trim only once a whole quiet spell has passed: while a flood goes on, what it frees is
      // taken again at once.
      activity_ = false;
      if (!wake_.wait_for(lock, QuietBeforeTrim, ready) && !activity_) {
        trimDue_ = false;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
      }
    } else {
      wake_.wait(lock, [&] { return ready() || trimDue_; });
    }
    if (steps_.empty()) {
      if (stopping_) return;
      continue;
    }
    std::function<void()> step = std::move(steps_.front());
    steps_.pop_front();
    running_ = true;
    lock.unlock();
    step();
    // The library's error queue is this thread's: what a failed step left there is no one's.
    ERR_clear_error();
    step = nullptr;
    lock.lock();
    running_ = false;
    if (steps_.empty()) idle_.notify_all();
  }
}

}  // namespace troupe::net
