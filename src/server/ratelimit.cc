#include "server/ratelimit.h"

namespace reachmeter {

// Placeholder until the rate limiter lands: never limits.
RateLimiter::RateLimiter(Duration interval, int64_t size)
    : limit_(interval), capacity_(size), tokens_(size) {}
RateLimiter::~RateLimiter() = default;
Status RateLimiter::Get() { return {}; }
void RateLimiter::Tick() {}
int64_t RateLimiter::Available() const { return tokens_.load(); }
void RateLimiter::startRefreshTokens() {}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, int64_t size, bool) {
  return std::shared_ptr<RateLimiter>(new RateLimiter(interval, size));
}

}  // namespace reachmeter
