#include "probe/router_budget.h"

#include <algorithm>

namespace reachmeter {

RouterBudget::BucketRef RouterBudget::Fresh(Clock::time_point now) {
  auto bucket = std::make_shared<Bucket>();
  bucket->last = now;
  return bucket;
}

RouterBudget::BucketRef RouterBudget::ForRouter(const std::string& address, Clock::time_point now) {
  auto& bucket = routers_[address];
  if (!bucket) {
    bucket = Fresh(now);
    bucket->owned = true;
  }
  return bucket;
}

RouterBudget::BucketRef RouterBudget::ForTTL(int64_t ttl, Clock::time_point now) {
  auto& bucket = by_ttl_[ttl];
  if (!bucket) bucket = Fresh(now);
  return bucket;
}

void RouterBudget::Refill(Bucket& bucket, Clock::time_point now) {
  if (now <= bucket.last) return;
  bucket.credit =
      std::min<Clock::duration>(kBurst * kInterval, bucket.credit + (now - bucket.last));
  bucket.last = now;
}

bool RouterBudget::TryTake(Bucket& bucket, Clock::time_point now, Clock::time_point* ready_at) {
  Refill(bucket, now);
  if (bucket.credit >= kInterval) {
    bucket.credit -= kInterval;
    return true;
  }
  *ready_at = now + (kInterval - bucket.credit);
  return false;
}

void RouterBudget::Take(Bucket& bucket, Clock::time_point now) {
  Refill(bucket, now);
  bucket.credit -= kInterval;
}

void RouterBudget::Answered(const BucketRef& charged, const std::string& address,
                            Clock::time_point now) {
  auto& bucket = routers_[address];
  if (!bucket) {
    if (!charged->owned) {
      // First word from this router: the TTL's bucket its probe was charged
      // to is the router's from now on.
      charged->owned = true;
      bucket = charged;
      return;
    }
    bucket = Fresh(now);
    bucket->owned = true;
  }
  if (bucket != charged) Take(*bucket, now);
}

}  // namespace reachmeter
