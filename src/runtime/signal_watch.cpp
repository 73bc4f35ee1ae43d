#include "runtime/signal_watch.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace troupe::runtime {

namespace {
sigset_t setOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}
}  // namespace

void blockSignals(std::initializer_list<int> signals) {
  sigset_t set = setOf(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::~SignalWatch() {
  watch_.detachForClose();
  if (fd_ >= 0) ::close(fd_);
}

bool SignalWatch::watch(const Executor& executor, std::initializer_list<int> signals,
                        std::function<void(int)> onSignal, std::shared_ptr<void> keeper) {
  sigset_t set = setOf(signals);
  // The thread watching blocks them too, whoever started it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) return false;
  onSignal_ = std::move(onSignal);
  if (!watch_.attach(executor, fd_, false, *this, std::move(keeper))) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void SignalWatch::ioReady(unsigned) {
  // Edge-triggered: every signal pending now is read before the next edge.
  for (;;) {
    signalfd_siginfo info{};
    ssize_t n = ::read(fd_, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) {
      watch_.clear(IoWatch::Readable);
      return;
    }
    // The call may end the watch (and this object with it once the turn is over).
    onSignal_(static_cast<int>(info.ssi_signo));
    if (!watch_.attached()) return;
  }
}

}  // namespace troupe::runtime
