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

bool RouterBudget::TryTake(Bucket& bucket, Clock::time_point now, Clock::time_point* ready_at,
                           uint64_t waiter) {
  Refill(bucket, now);
  // Those ahead in the queue have the first reports.
  auto it = waiter == 0 ? bucket.waiting.end()
                        : std::find(bucket.waiting.begin(), bucket.waiting.end(), waiter);
  const auto ahead = static_cast<int64_t>(it - bucket.waiting.begin());
  const Clock::duration needed = (ahead + 1) * kInterval;
  if (bucket.credit >= needed) {
    bucket.credit -= kInterval;
    if (it != bucket.waiting.end()) bucket.waiting.erase(it);
    return true;
  }
  if (waiter != 0 && it == bucket.waiting.end()) bucket.waiting.push_back(waiter);
  *ready_at = now + (needed - bucket.credit);
  return false;
}

void RouterBudget::Leave(Bucket& bucket, uint64_t waiter) { std::erase(bucket.waiting, waiter); }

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
