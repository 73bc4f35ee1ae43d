#include "net/name_lookup.hpp"

#include <netdb.h>

namespace troupe::net {

NameLookup& NameLookup::instance() {
  static NameLookup lookup;
  return lookup;
}

NameLookup::~NameLookup() { stop(); }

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
                        std::function<void(std::optional<std::string>)> done) {
  if (address.length() == 0) {
    runtime::post(replyTo, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  auto found = answers_.find(keyOf(address));
  if (found != answers_.end() && found->second.expires > std::chrono::steady_clock::now()) {
    runtime::post(replyTo, [done = std::move(done), name = found->second.name] { done(name); });
    return;
  }
  jobs_.push_back(Job{replyTo, address, std::move(done)});
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_one();
}

void NameLookup::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
    if (stopped_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    // The service is never wanted: naming it would read the services database every time.
    char host[NI_MAXHOST];
    std::optional<std::string> name;
    if (getnameinfo(job.address.data(), job.address.length(), host, sizeof host, nullptr, 0,
                    NI_NUMERICSERV) == 0) {
      name = host;
    }
    lock.lock();
    if (stopped_) return;
    if (answers_.size() >= MaxAnswers) answers_.clear();
    answers_[keyOf(job.address)] = Answer{name, std::chrono::steady_clock::now() + AnswerLifetime};
    // Handed over under the lock, so waitIdle cannot return while the post is still running.
    runtime::post(job.replyTo, [done = std::move(job.done), name] { done(name); });
    busy_ = false;
    idle_.notify_all();
  }
}

void NameLookup::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return stopped_ || (jobs_.empty() && !busy_); });
}

void NameLookup::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  idle_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace troupe::net
