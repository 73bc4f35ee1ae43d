#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace troupe::http {

/// How many frames of a kind that costs this end work without asking for anything (pings,
/// settings, priorities, empty data, streams refused) a peer may send: a bucket of `burst`
/// tokens that refills at `perSecond` tokens a second. A client that keeps within it never
/// notices; one that floods runs dry within `burst` frames of the flood and is cut off. Plain
/// data, used in its owner's turns; the time is given by the caller.
class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;

  FrameBudget(std::uint32_t burst, std::uint32_t perSecond)
      : burst_(burst), perSecond_(perSecond), tokens_(burst) {}

  /// Spends `cost` tokens at `now`; false (and nothing spent) when fewer were left.
  bool spend(Clock::time_point now, std::uint32_t cost = 1) {
    refill(now);
    if (tokens_ < cost) return false;
    tokens_ -= cost;
    return true;
  }

  /// Tokens left at the last spend.
  std::uint32_t tokens() const { return tokens_; }

 private:
  void refill(Clock::time_point now) {
    if (since_ == Clock::time_point{}) since_ = now;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since_).count();
    auto earned = static_cast<std::uint64_t>(elapsed) * perSecond_ / 1000;
    if (earned == 0) return;
    tokens_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(burst_, tokens_ + earned));
    // Time not yet worth a token is kept, so a slow steady rate still earns its tokens.
    since_ += std::chrono::milliseconds(earned * 1000 / perSecond_);
  }

  std::uint32_t burst_;
  std::uint32_t perSecond_;
  std::uint32_t tokens_;
  Clock::time_point since_{};
};

}  // namespace troupe::http
