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
                           uint64_t waiter, bool second) {
  Refill(bucket, now);
  // Those ahead in the queue have the first reports.
  auto it = waiter == 0 ? bucket.waiting.end()
                        : std::find_if(bucket.waiting.begin(), bucket.waiting.end(),
                                       [&](const auto& w) { return w.first == waiter; });
  if (waiter != 0 && it == bucket.waiting.end()) {
    // Not queued yet: behind everyone, or a first one behind the first ones.
    it = second ? bucket.waiting.end()
                : std::find_if(bucket.waiting.begin(), bucket.waiting.end(),
                               [](const auto& w) { return w.second; });
    it = bucket.waiting.insert(it, {waiter, second});
  }
  const int64_t ahead = it - bucket.waiting.begin();
  const Clock::duration needed = (ahead + 1) * kInterval;
  if (bucket.credit >= needed) {
    bucket.credit -= kInterval;
    if (it != bucket.waiting.end()) bucket.waiting.erase(it);
    return true;
  }
  *ready_at = now + (needed - bucket.credit);
  return false;
}

void RouterBudget::Leave(Bucket& bucket, uint64_t waiter) {
  std::erase_if(bucket.waiting, [&](const auto& w) { return w.first == waiter; });
}

RouterBudget::SharedHopRef RouterBudget::Share(const std::string& key, const std::string& router) {
  auto& slot = shared_[key];
  SharedHopRef hop = slot.lock();
  if (!hop) {
    hop = std::make_shared<SharedHop>();
    hop->router = router;
    slot = hop;
  }
  // Hops of finished traces leave their keys behind: swept whenever the map
  // has doubled, so that it stays in proportion to the traces in flight.
  if (shared_.size() >= 2 * shared_swept_ + 64) {
    std::erase_if(shared_, [](const auto& entry) { return entry.second.expired(); });
    shared_swept_ = shared_.size();
  }
  return hop;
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
