#include "probe/router_budget.h"

#include <gtest/gtest.h>

namespace reachmeter {
namespace {

using namespace std::chrono_literals;
using Clock = RouterBudget::Clock;

const Clock::time_point kStart{1h};

TEST(RouterBudget, BurstThenOneReportPerInterval) {
  RouterBudget budget;
  auto r1 = budget.ForRouter("10.0.0.1", kStart);
  Clock::time_point ready{};
  for (int i = 0; i < RouterBudget::kBurst; ++i) {
    EXPECT_TRUE(RouterBudget::TryTake(*r1, kStart, &ready)) << i;
  }
  ASSERT_FALSE(RouterBudget::TryTake(*r1, kStart, &ready));
  EXPECT_EQ(ready, kStart + RouterBudget::kInterval);
  EXPECT_FALSE(RouterBudget::TryTake(*r1, ready - 1ms, &ready));
  EXPECT_TRUE(RouterBudget::TryTake(*r1, kStart + RouterBudget::kInterval, &ready));
  // A long pause refills only up to the burst.
  const auto later = kStart + 1h;
  for (int i = 0; i < RouterBudget::kBurst; ++i)
    EXPECT_TRUE(RouterBudget::TryTake(*r1, later, &ready));
  EXPECT_FALSE(RouterBudget::TryTake(*r1, later, &ready));
  // A probe sent regardless leaves a debt that delays the next.
  RouterBudget::Take(*r1, later);
  EXPECT_FALSE(RouterBudget::TryTake(*r1, later, &ready));
  EXPECT_EQ(ready, later + 2 * RouterBudget::kInterval);
}

TEST(RouterBudget, DiscoveryProbesCountForTheRouterThatAnswers) {
  RouterBudget budget;
  Clock::time_point ready{};
  // Three probes at TTL 1 before anyone knows its router.
  auto ttl1 = budget.ForTTL(1, kStart);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RouterBudget::TryTake(*ttl1, kStart, &ready));
  budget.Answered(ttl1, "10.0.0.1", kStart);
  // The router's bucket is the TTL's: two reports left, for anyone.
  auto r1 = budget.ForRouter("10.0.0.1", kStart);
  EXPECT_EQ(r1, ttl1);
  EXPECT_EQ(budget.ForTTL(1, kStart), r1);
  EXPECT_TRUE(RouterBudget::TryTake(*r1, kStart, &ready));
  EXPECT_TRUE(RouterBudget::TryTake(*r1, kStart, &ready));
  EXPECT_FALSE(RouterBudget::TryTake(*r1, kStart, &ready));

  // Another router behind the same TTL (another path): its own bucket, which
  // the discovery probe it answered is charged to as well.
  budget.Answered(ttl1, "10.9.0.1", kStart);
  auto other = budget.ForRouter("10.9.0.1", kStart);
  EXPECT_NE(other, r1);
  for (int i = 0; i < RouterBudget::kBurst - 1; ++i) {
    EXPECT_TRUE(RouterBudget::TryTake(*other, kStart, &ready)) << i;
  }
  EXPECT_FALSE(RouterBudget::TryTake(*other, kStart, &ready));
}

TEST(RouterBudget, WaitingTracesTakeTurns) {
  RouterBudget budget;
  auto r1 = budget.ForRouter("10.0.0.1", kStart);
  Clock::time_point ready{};
  for (int i = 0; i < RouterBudget::kBurst; ++i)
    ASSERT_TRUE(RouterBudget::TryTake(*r1, kStart, &ready, 1));
  // Traces 1, 2 and 3 queue in that order, each told when its turn comes.
  for (uint64_t trace : {1u, 2u, 3u}) {
    ASSERT_FALSE(RouterBudget::TryTake(*r1, kStart, &ready, trace));
    EXPECT_EQ(ready, kStart + static_cast<int>(trace) * RouterBudget::kInterval) << trace;
  }
  // One report later, trace 1 eager again is still behind 2 and 3.
  const auto one = kStart + RouterBudget::kInterval;
  EXPECT_FALSE(RouterBudget::TryTake(*r1, one, &ready, 3));  // trace 3: not yet
  EXPECT_TRUE(RouterBudget::TryTake(*r1, one, &ready, 1));
  EXPECT_FALSE(RouterBudget::TryTake(*r1, one, &ready, 1));  // back of the queue
  EXPECT_EQ(ready, one + 3 * RouterBudget::kInterval);
  // A trace that moves on leaves the queue: trace 3 comes next.
  RouterBudget::Leave(*r1, 2);
  EXPECT_TRUE(RouterBudget::TryTake(*r1, one + RouterBudget::kInterval, &ready, 3));
}

TEST(RouterBudget, ProbesOfSharedHopsLetTheOthersGoFirst) {
  RouterBudget budget;
  auto r1 = budget.ForRouter("10.0.0.1", kStart);
  Clock::time_point ready{};
  for (int i = 0; i < RouterBudget::kBurst; ++i) {
    ASSERT_TRUE(RouterBudget::TryTake(*r1, kStart, &ready, 1));
  }
  // Trace 1 would only add to a hop it shares; traces 2 and 3, coming
  // later, have no answer from this router yet and go before it.
  ASSERT_FALSE(RouterBudget::TryTake(*r1, kStart, &ready, 1, /*second=*/true));
  EXPECT_EQ(ready, kStart + RouterBudget::kInterval);
  ASSERT_FALSE(RouterBudget::TryTake(*r1, kStart, &ready, 2));
  EXPECT_EQ(ready, kStart + RouterBudget::kInterval);
  ASSERT_FALSE(RouterBudget::TryTake(*r1, kStart, &ready, 3));
  EXPECT_EQ(ready, kStart + 2 * RouterBudget::kInterval);
  ASSERT_FALSE(RouterBudget::TryTake(*r1, kStart, &ready, 1, true));
  EXPECT_EQ(ready, kStart + 3 * RouterBudget::kInterval);

  const auto one = kStart + RouterBudget::kInterval;
  EXPECT_FALSE(RouterBudget::TryTake(*r1, one, &ready, 1, true));
  EXPECT_TRUE(RouterBudget::TryTake(*r1, one, &ready, 2));
}

TEST(RouterBudget, SilentTtlsAndEchoReplies) {
  RouterBudget budget;
  auto ttl = budget.ForTTL(4, kStart);
  Clock::time_point ready{};
  // Nothing answers even the first burst: the TTL is silent, not limiting.
  for (int i = 0; i < RouterBudget::kBurst; ++i) {
    EXPECT_FALSE(RouterBudget::Unpaced(*ttl)) << i;
    RouterBudget::Lost(*ttl);
  }
  EXPECT_TRUE(RouterBudget::Unpaced(*ttl));
  // The destination answered: the report is given back, and no router
  // there needs pacing.
  auto dest = budget.ForTTL(5, kStart);
  for (int i = 0; i < 3 * RouterBudget::kBurst; ++i) {
    ASSERT_TRUE(RouterBudget::TryTake(*dest, kStart, &ready)) << i;
    RouterBudget::Refund(*dest);
  }
  EXPECT_TRUE(RouterBudget::Unpaced(*dest));
  // A router's own bucket never is: it has answered.
  auto r1 = budget.ForRouter("10.0.0.1", kStart);
  for (int i = 0; i < 10; ++i) RouterBudget::Lost(*r1);
  EXPECT_FALSE(RouterBudget::Unpaced(*r1));
}

TEST(RouterBudget, SharedHopsLiveAsLongAsTheirMembers) {
  RouterBudget budget;
  auto a = budget.Share("192.0.2.1|2|10.0.0.1|10.0.0.2", "10.0.0.2");
  auto b = budget.Share("192.0.2.1|2|10.0.0.1|10.0.0.2", "10.0.0.2");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, budget.Share("192.0.2.2|2|10.0.0.1|10.0.0.2", "10.0.0.2"));
  a->samples.push_back({true, std::chrono::milliseconds(1)});
  a.reset();
  b.reset();
  EXPECT_TRUE(budget.Share("192.0.2.1|2|10.0.0.1|10.0.0.2", "10.0.0.2")->samples.empty());
}

}  // namespace
}  // namespace reachmeter
