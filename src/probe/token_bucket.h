#pragma once

// A token bucket on a monotonic clock: `rate` tokens a second, at most
// `burst` of them saved up. Not thread-safe; each user keeps it on its loop.

#include <algorithm>
#include <chrono>

namespace reachmeter {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}

  // Adds the tokens earned since the last refill.
  void Refill(Clock::time_point now) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - at_).count() * rate_);
    at_ = now;
  }
  // Takes one token when there is one.
  bool Take() {
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  // Gives up what is saved, so that the next token comes only after a full
  // interval (after the kernel pushed back, say).
  void Empty() { tokens_ = 0; }
  // When the next token is due, counted from the last refill.
  Clock::time_point NextToken() const {
    const auto wait = std::chrono::duration<double>((1 - std::max(tokens_, 0.0)) / rate_);
    return at_ + std::chrono::ceil<Clock::duration>(wait);
  }

 private:
  const double rate_;
  const double burst_;
  double tokens_;
  Clock::time_point at_ = Clock::now();
};

}  // namespace reachmeter
