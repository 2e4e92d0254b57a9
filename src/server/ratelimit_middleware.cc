/*
 * Spends one token of the shared bucket per request reaching it.
 */
#include "server/ratelimit_middleware.h"

namespace reachmeter {

HandlerFunc Ratelimit(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& r) {
    if (auto st = limiter->Get(); !st) {
      // The router stops the chain on this.
      r.error = st.error();
      r.Fail(429);
    }
  };
}

}  // namespace reachmeter
