#include "net/tls_handshaker.hpp"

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
  }
  // A thread that is still working through earlier steps finds this one without being woken.
  if (wasIdle) wake_.notify_one();
}

void TlsHandshaker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !steps_.empty(); });
    if (steps_.empty()) return;
    std::function<void()> step = std::move(steps_.front());
    steps_.pop_front();
    lock.unlock();
    step();
    // The library's error queue is this thread's: what a failed step left there is no one's.
    ERR_clear_error();
    step = nullptr;
    lock.lock();
  }
}

}  // namespace troupe::net
