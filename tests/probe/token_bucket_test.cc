#include "probe/token_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <vector>

#include "probe/event_loop.h"
#include "probe/paced_queue.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucketTest, BurstThenRateAndNeverMoreThanTheBurst) {
  TokenBucket bucket(10, 3);  // a token every 100 ms
  const auto t0 = TokenBucket::Clock::now();
  bucket.Refill(t0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take()) << i;
  EXPECT_FALSE(bucket.Take());
  EXPECT_EQ(bucket.NextToken(), t0 + 100ms);

  bucket.Refill(t0 + 250ms);  // two and a half earned
  EXPECT_TRUE(bucket.Take());
  EXPECT_TRUE(bucket.Take());
  EXPECT_FALSE(bucket.Take());
  EXPECT_EQ(bucket.NextToken(), t0 + 300ms);

  bucket.Refill(t0 + 1h);  // a long pause saves up the burst only
  int taken = 0;
  while (bucket.Take()) ++taken;
  EXPECT_EQ(taken, 3);

  bucket.Refill(t0 + 1h + 50ms);
  bucket.Empty();  // half a token given up: a whole interval to the next
  EXPECT_EQ(bucket.NextToken(), t0 + 1h + 150ms);
}

TEST(PacedQueueTest, StartsInOrderWithinTheSlotsAndTheRate) {
  EventLoop loop;
  std::unique_ptr<PacedQueue> queue;
  std::vector<int> started;
  size_t in_flight = 0, peak = 0;
  std::promise<void> all;
  // Eight exchanges, two at a time, 1,000 a second with a burst of 4: each
  // ends at the event loop's next turn.
  loop.Post([&] {
    queue = std::make_unique<PacedQueue>(loop, 1000, 4, 2);
    for (int i = 0; i < 8; ++i) {
      queue->Submit([&, i] {
        started.push_back(i);
        peak = std::max(peak, ++in_flight);
        loop.Post([&] {
          --in_flight;
          queue->Release();
          if (started.size() == 8 && in_flight == 0) all.set_value();
        });
      });
    }
    EXPECT_EQ(started.size(), 2u);  // the others wait for a slot
  });
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  std::promise<void> gone;
  loop.Post([&] {
    queue.reset();
    gone.set_value();
  });
  gone.get_future().wait();
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(peak, 2u);
}

}  // namespace
}  // namespace reachmeter
