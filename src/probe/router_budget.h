#pragma once

// How many ICMP errors each router will still send us. Routers rate-limit
// the time exceeded reports they send to one source address (Linux: a burst
// of 6, then one per second); a trace that sends them more loses answers
// that the network never lost. Every trace of the process draws on one
// budget per router, so traces that cross the same router share it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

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
    // Traces waiting for a report, first come first served, so that each of
    // several traces through one router gets its turn.
    std::deque<uint64_t> waiting{};
  };
  using BucketRef = std::shared_ptr<Bucket>;

  // The bucket of a router known by its address.
  BucketRef ForRouter(const std::string& address, Clock::time_point now);
  // The bucket for a probe whose router is not known yet: the router that
  // answers at this TTL. Once an answer names that router, this bucket
  // becomes the router's, so that what the discovery probes used counts.
  BucketRef ForTTL(int64_t ttl, Clock::time_point now);

  // Takes one report from the bucket for `waiter` (a trace; 0 for none).
  // When none is left for it, returns false, queues the waiter behind those
  // already waiting and sets *ready_at to when its turn comes.
  static bool TryTake(Bucket& bucket, Clock::time_point now, Clock::time_point* ready_at,
                      uint64_t waiter = 0);
  // Takes one report even if that leaves a debt (a probe sent regardless).
  static void Take(Bucket& bucket, Clock::time_point now);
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
};

}  // namespace reachmeter
