#pragma once

#include "net/socket_address.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace troupe::net {

/// Reverse lookups of client addresses, run on one thread of their own so that a slow resolver
/// never holds up a worker. Answers are kept for a while: a busy client connects many times.
class NameLookup {
 public:
  /// How long an answer is reused.
  static constexpr std::chrono::seconds AnswerLifetime{30};
  /// Most answers kept; past it the oldest are forgotten all at once.
  static constexpr std::size_t MaxAnswers = 4096;

  /// The process's lookup service.
  static NameLookup& instance();

  /// Looks up the registered name of `address` (its numeric text when none is registered); `done`
  /// then runs as a message on `replyTo`, with nothing on failure.
  void lookUp(const runtime::Executor& replyTo, const SocketAddress& address,
              std::function<void(std::optional<std::string>)> done);

  /// Ends the lookup thread; lookups still waiting are dropped and later ones answer nothing.
  /// Called once the runtime has finished, before its contexts go.
  void stop();

  /// Returns once no lookup waits or runs and no answer is being handed over: after it, a
  /// context that received every answer it asked for may go.
  void waitIdle();

  ~NameLookup();

 private:
  struct Job {
    runtime::Executor replyTo;
    SocketAddress address;
    std::function<void(std::optional<std::string>)> done;
  };
  struct Answer {
    std::optional<std::string> name;
    std::chrono::steady_clock::time_point expires;
  };

  NameLookup() = default;
  void run();
  static std::string keyOf(const SocketAddress& address);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool busy_ = false;  // a job is out of the queue and not yet answered
  std::deque<Job> jobs_;
  std::unordered_map<std::string, Answer> answers_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace troupe::net
