/*
 * Resolves addresses to names on one detached thread that lookUp starts with the first queued job
 * and that then serves every later one. lookUp answers at once from the cache, joins a job already
 * under way for the same key, or queues a new one. run takes keys in order, calls the resolver
 * with the mutex released, then caches the result and posts it to each waiter. The mutex in State
 * guards all of this, and stop ends it by setting a flag that both sides check.
 */
#include "net/name_lookup.hpp"

#include <netdb.h>

#include <thread>

namespace troupe::net {

NameLookup& NameLookup::instance() {
  static NameLookup lookup;
  return lookup;
}

std::string NameLookup::keyOf(const SocketAddress& address) {
  // The address bytes without the port: one client's connections share an answer.
  if (address.family() == AF_INET) {
    const auto& a = address.ipv4()->sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  const auto& a = address.ipv6()->sin6_addr;
  return std::string(reinterpret_cast<const char*>(&a), sizeof a) +
         std::to_string(address.ipv6()->sin6_scope_id);
}

void NameLookup::lookUp(const runtime::Executor& replyTo, const SocketAddress& address,
                        Done done) {
  auto answerNow = [&](std::optional<std::string> name) {
    runtime::post(replyTo, [done = std::move(done), name = std::move(name)] { done(name); });
  };
  // An address of length zero has no bytes to build a key from, so it is answered before keyOf
  // reads it.
  if (address.length() == 0) return answerNow(std::nullopt);
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopped) return;
  std::string key = keyOf(address);
  auto found = s.answers.find(key);
  if (found != s.answers.end() && found->second.expires > std::chrono::steady_clock::now()) {
    return answerNow(found->second.name);
  }
  auto waiting = s.jobs.find(key);
  if (waiting != s.jobs.end()) {
    waiting->second.waiters.push_back(Waiter{replyTo, std::move(done)});
    return;
  }
  // A resolver that has stopped answering must not let the queue grow with every connection.
  if (s.jobs.size() >= MaxWaiting) return answerNow(std::nullopt);
  Job& job = s.jobs[key];
  job.address = address;
  job.waiters.push_back(Waiter{replyTo, std::move(done)});
  s.order.push_back(std::move(key));
  if (!s.running) {
    s.running = true;
    // The thread holds its own reference to the state, so the state outlives this object if the
    // resolver is slow to return.
    std::thread([state = state_] { run(state); }).detach();
  }
  s.wake.notify_one();
}

void NameLookup::run(std::shared_ptr<State> state) {
  State& s = *state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stopped || !s.order.empty(); });
    if (s.stopped) break;
    std::string key = std::move(s.order.front());
    s.order.pop_front();
    // Copied, because stop may clear jobs while the lock is released.
    SocketAddress address = s.jobs[key].address;
    s.busy = true;
    lock.unlock();
    // The service is never wanted: naming it would read the services database every time.
    char host[NI_MAXHOST];
    std::optional<std::string> name;
    if (getnameinfo(address.data(), address.length(), host, sizeof host, nullptr, 0,
                    NI_NUMERICSERV) == 0) {
      name = host;
    }
    lock.lock();
    // After a stop jobs is empty, so the extract below would yield no job to read waiters from.
    if (s.stopped) break;
    if (s.answers.size() >= MaxAnswers) s.answers.clear();
    s.answers[key] = Answer{name, std::chrono::steady_clock::now() + AnswerLifetime};
    auto job = s.jobs.extract(key);
    // Handed over under the lock, so waitIdle cannot return while a post is still running.
    for (Waiter& w : job.mapped().waiters) {
      runtime::post(w.replyTo, [done = std::move(w.done), name] { done(name); });
    }
    s.busy = false;
    s.idle.notify_all();
  }
  s.busy = false;
  s.running = false;
  s.idle.notify_all();
}

void NameLookup::waitIdle() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // busy covers the time when a key has left order but its waiters have not been posted to.
  s.idle.wait(lock, [&] { return s.stopped || (s.order.empty() && !s.busy); });
}

void NameLookup::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopped = true;
    s.order.clear();
    s.jobs.clear();
  }
  s.wake.notify_all();
  s.idle.notify_all();
}

}  // namespace troupe::net
