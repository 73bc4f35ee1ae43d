#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

#include "runtime/executor.hpp"
#include "runtime/io_watch.hpp"

namespace troupe::runtime {

/// Blocks `signals` in the calling thread and in every thread it starts afterwards, so that
/// they stay pending for a SignalWatch to read instead of being delivered. Called at start-up,
/// before the workers exist.
void blockSignals(std::initializer_list<int> signals);

/// Reads signals from a descriptor watched by one worker's loop: each one that arrives runs the
/// call in a turn there. The signals must be blocked in every thread (blockSignals). It is no
/// subscription, so it never keeps the program alive. Used on its loop's thread.
class SignalWatch final : private IoHandler {
 public:
  SignalWatch() = default;
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  /// Starts reading `signals` on the loop behind `executor`; `onSignal` gets each one's number.
  /// `keeper` is held while watching (see IoWatch). False when the system refuses.
  bool watch(const Executor& executor, std::initializer_list<int> signals,
             std::function<void(int)> onSignal, std::shared_ptr<void> keeper = {});

 private:
  void ioReady(unsigned events) override;

  int fd_ = -1;
  IoWatch watch_;
  std::function<void(int)> onSignal_;
};

}  // namespace troupe::runtime
