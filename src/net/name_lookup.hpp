#pragma once

#include "net/socket_address.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace troupe::net {

/// Reverse lookups of client addresses, run on one thread of their own so that a slow resolver
/// never holds up a worker. Lookups of one address asked while it is waiting or running share
/// it; at most MaxWaiting addresses wait, and further ones answer nothing at once. Answers are
/// kept for a while: a busy client connects many times.
class NameLookup {
 public:
  /// How long an answer is reused.
  static constexpr std::chrono::seconds AnswerLifetime{30};
  /// Most answers kept; past it the oldest are forgotten all at once.
  static constexpr std::size_t MaxAnswers = 4096;
  /// Most addresses waiting for the resolver at once.
  static constexpr std::size_t MaxWaiting = 256;

  /// The reply to one lookup: the name, or nothing.
  using Done = std::function<void(std::optional<std::string>)>;

  /// The process's lookup service.
  static NameLookup& instance();

  /// Looks up the registered name of `address` (its numeric text when none is registered); `done`
  /// then runs as a message on `replyTo`, with nothing on failure or when too many wait.
  void lookUp(const runtime::Executor& replyTo, const SocketAddress& address, Done done);

  /// Stops answering: lookups still waiting are dropped and later ones answer nothing. Never
  /// waits for the resolver: a lookup still running is left to end on its own, unanswered.
  /// Called once the runtime has finished, before its contexts go.
  void stop();

  /// Returns once no lookup waits or runs and no answer is being handed over: after it, a
  /// context that received every answer it asked for may go.
  void waitIdle();

 private:
  struct Waiter {
    runtime::Executor replyTo;
    Done done;
  };
  struct Job {
    SocketAddress address;
    std::vector<Waiter> waiters;
  };
  struct Answer {
    std::optional<std::string> name;
    std::chrono::steady_clock::time_point expires;
  };
  // Shared with the lookup thread, which may outlive the service when a stop leaves it in the
  // resolver.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    bool busy = false;  // a job is out of the queue and not yet answered
    bool running = false;
    bool stopped = false;
    std::deque<std::string> order;                // keys of the waiting jobs, oldest first
    std::unordered_map<std::string, Job> jobs;    // waiting or running, by key
    std::unordered_map<std::string, Answer> answers;
  };

  NameLookup() = default;
  static void run(std::shared_ptr<State> state);
  static std::string keyOf(const SocketAddress& address);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace troupe::net
