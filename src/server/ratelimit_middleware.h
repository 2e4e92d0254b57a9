#pragma once

#include <memory>

#include "server/ratelimit.h"
#include "server/request.h"

namespace reachmeter {

// Refuses a request with 429 and "rate limited" when the bucket is empty.
HandlerFunc Ratelimit(std::shared_ptr<RateLimiter> limiter);

}  // namespace reachmeter
