#pragma once

// How many ICMP errors each router will still send us. Routers rate-limit
// the time exceeded reports they send to one source address (Linux: a burst
// of 6, then one per second); a trace that sends them more loses answers
// that the network never lost. Every trace of the process draws on one
// budget per router, so traces that cross the same router share it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/duration.h"

namespace reachmeter {

class RouterBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Reports the model allows at once, and the time for one more after that.
  // One less than Linux's burst and a little slower than its rate, so that
  // jitter on the path, or a router that has already answered someone else
  // on this host, does not cost an answer.
  static constexpr int kBurst = 5;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(1050);

  // Credit is kept as time, as the kernel keeps it: one report costs one
  // interval, and credit never exceeds the burst's worth.
  struct Bucket {
    Clock::duration credit = kBurst * kInterval;
    Clock::time_point last{};
    bool owned = false;  // the bucket of one known router
    int64_t lost = 0;    // probes charged to it that went unanswered
    int64_t pending = 0;  // probes charged to it still on their way
    bool echoed = false;  // a destination answered a probe charged to it
    // Traces waiting for a report, first come first served, so that each of
    // several traces through one router gets its turn; those that would
    // only add to a shared hop (second) let the others go first.
    std::deque<std::pair<uint64_t, bool>> waiting{};
  };
  using BucketRef = std::shared_ptr<Bucket>;

  // The answers of one hop that several traces provably cross: the same
  // router at the same TTL, behind the same earlier hops, from the same
  // source address (the key says all of it). Every probe a member sends to
  // that TTL lands here, and each member takes what it has not seen yet.
  struct SharedHop {
    struct Sample {
      bool answered = false;
      Duration elapsed{0};
    };
    std::string router;
    std::vector<Sample> samples;
    int64_t in_flight = 0;  // members' probes on their way
    // Called when a sample arrives, one entry per member (members that are
    // gone do nothing).
    std::vector<std::function<void()>> members;
  };
  using SharedHopRef = std::shared_ptr<SharedHop>;
  // The shared hop of `key`, made when no trace holds it any more.
  SharedHopRef Share(const std::string& key, const std::string& router);

  // The bucket of a router known by its address.
  BucketRef ForRouter(const std::string& address, Clock::time_point now);
  // The bucket for a probe whose router is not known yet: the router that
  // answers at this TTL. Once an answer names that router, this bucket
  // becomes the router's, so that what the discovery probes used counts.
  BucketRef ForTTL(int64_t ttl, Clock::time_point now);

  // Takes one report from the bucket for `waiter` (a trace; 0 for none).
  // When none is left for it, returns false, queues the waiter behind those
  // already waiting and sets *ready_at to when its turn comes.
  // A `second` waiter queues behind all that are not.
  static bool TryTake(Bucket& bucket, Clock::time_point now, Clock::time_point* ready_at,
                      uint64_t waiter = 0, bool second = false);
  // Takes one report even if that leaves a debt (a probe sent regardless).
  static void Take(Bucket& bucket, Clock::time_point now);
  // Gives back what a probe took (the destination answered it, not a router).
  static void Refund(Bucket& bucket) {
    bucket.credit = std::min<Clock::duration>(kBurst * kInterval, bucket.credit + kInterval);
    bucket.echoed = true;
  }
  // A probe charged to the bucket went unanswered.
  static void Lost(Bucket& bucket) { ++bucket.lost; }
  // Whether probes charged to the bucket need no pacing: it is a TTL's where
  // no router ever answered, and either destinations did (echo replies are
  // not limited) or nothing did, not even to its first burst's worth of
  // probes (a router that rate-limits would have).
  static bool Unpaced(const Bucket& bucket) {
    return !bucket.owned && (bucket.echoed || bucket.lost >= kBurst);
  }
  // The waiter no longer waits for this bucket.
  static void Leave(Bucket& bucket, uint64_t waiter);

  // A probe charged to `charged` was answered by the router `address`: the
  // router's bucket is charged too unless it is the same one.
  void Answered(const BucketRef& charged, const std::string& address, Clock::time_point now);

 private:
  static void Refill(Bucket& bucket, Clock::time_point now);
  BucketRef Fresh(Clock::time_point now);

  std::map<std::string, BucketRef> routers_;
  std::map<int64_t, BucketRef> by_ttl_;
  std::map<std::string, std::weak_ptr<SharedHop>> shared_;
  size_t shared_swept_ = 0;  // the map's size after the last sweep
};

}  // namespace reachmeter
