#pragma once

// A token bucket for all HTTP routes together: a burst of `size` requests,
// then one more per interval. Get never waits.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/duration.h"
#include "common/error.h"

namespace reachmeter {

class RateLimiter {
 public:
  // Stops the refill task and waits for it to end.
  ~RateLimiter();

  // Takes one token; "rate limited" when none is left.
  Status Get();

  // Adds one token unless the bucket is full (one refill tick). Safe to call
  // beside Get and the refill task.
  void Tick();

  // Tokens in the bucket now.
  int64_t Available() const;

 private:
  friend Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration, int64_t, bool);
  RateLimiter(Duration interval, int64_t size);
  void startRefreshTokens();

  Duration limit_;
  int64_t capacity_;
  std::atomic<int64_t> tokens_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread ticker_;
};

// Fails with "limit must be greater than zero" for size <= 0 (checked first),
// "invalid limit" for interval <= 0. The bucket starts full. With
// `start_refill` false no refill task runs and the test drives Tick().
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, int64_t size,
                                                    bool start_refill = true);

}  // namespace reachmeter
