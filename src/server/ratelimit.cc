#include "server/ratelimit.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace reachmeter {

RateLimiter::RateLimiter(Duration interval, int64_t size)
    : limit_(interval), capacity_(size), tokens_(size) {}

RateLimiter::~RateLimiter() {
  if (!ticker_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  ticker_.join();
}

Status RateLimiter::Get() {
  int64_t have = tokens_.load(std::memory_order_relaxed);
  while (have > 0) {
    if (tokens_.compare_exchange_weak(have, have - 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return {};
    }
  }
  return MakeError("rate limited");
}

void RateLimiter::Tick() {
  int64_t have = tokens_.load(std::memory_order_relaxed);
  // A full bucket drops the token, so idle time never piles up more than
  // `capacity_` requests.
  while (have < capacity_) {
    if (tokens_.compare_exchange_weak(have, have + 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return;
    }
  }
}

int64_t RateLimiter::Available() const { return tokens_.load(); }

void RateLimiter::startRefreshTokens() {
  using Clock = std::chrono::steady_clock;
  // Adds `d` to `t` without running past the clock's range, so a very long
  // interval waits "forever" instead of wrapping round into the past.
  auto later = [](Clock::time_point t, Duration d) {
    const auto room = Clock::time_point::max() - t;
    return d >= room ? Clock::time_point::max() : t + d;
  };
  Clock::time_point next = later(Clock::now(), limit_);
  std::unique_lock lock(mu_);
  while (true) {
    if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
    Tick();
    // Fixed-rate ticks; periods missed while the task was not running (a
    // suspended machine) are skipped rather than replayed as a burst.
    const auto now = Clock::now();
    next = later(next, limit_);
    if (next <= now) {
      const auto behind = now - next;
      next = later(next, limit_ * (behind / limit_ + 1));
    }
  }
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, int64_t size,
                                                    bool start_refill) {
  if (size <= 0) return MakeError("limit must be greater than zero");
  if (interval <= Duration::zero()) return MakeError("invalid limit");
  std::shared_ptr<RateLimiter> limiter(new RateLimiter(interval, size));
  if (start_refill) {
    try {
      limiter->ticker_ = std::thread([raw = limiter.get()] { raw->startRefreshTokens(); });
    } catch (const std::system_error& e) {
      return Errorf("starting the token refill: {}", e.what());
    }
  }
  return limiter;
}

}  // namespace reachmeter
