#include "server/ratelimit.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

std::shared_ptr<RateLimiter> Manual(int64_t size) {
  auto limiter = NewRateLimiter(1s, size, /*start_refill=*/false);
  EXPECT_TRUE(limiter.has_value());
  return *limiter;
}

int Drain(RateLimiter& limiter) {
  int taken = 0;
  while (limiter.Get().has_value()) ++taken;
  return taken;
}

TEST(RateLimiterTest, RejectsBadSettingsSizeFirst) {
  struct Case {
    Duration interval;
    int64_t size;
    const char* message;
  } cases[] = {
      {0s, 0, "limit must be greater than zero"},
      {1s, 0, "limit must be greater than zero"},
      {1s, -5, "limit must be greater than zero"},
      {0s, 5, "invalid limit"},
      {-1ns, 5, "invalid limit"},
  };
  for (const auto& c : cases) {
    auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter.has_value());
    EXPECT_EQ(limiter.error().message, c.message);
  }
}

TEST(RateLimiterTest, StartsFullThenRefuses) {
  auto limiter = Manual(100);
  EXPECT_EQ(limiter->Available(), 100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter->Get().has_value()) << i;
  auto refused = limiter->Get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "rate limited");
  EXPECT_FALSE(limiter->Get().has_value());
  EXPECT_EQ(limiter->Available(), 0);
}

TEST(RateLimiterTest, OneTokenPerTick) {
  auto limiter = Manual(1);
  EXPECT_EQ(Drain(*limiter), 1);
  for (int tick = 0; tick < 3; ++tick) {
    limiter->Tick();
    EXPECT_EQ(Drain(*limiter), 1) << tick;
  }
}

TEST(RateLimiterTest, TokensDoNotPileUpBeyondSize) {
  auto limiter = Manual(5);
  EXPECT_EQ(Drain(*limiter), 5);
  for (int tick = 0; tick < 3600; ++tick) limiter->Tick();
  EXPECT_EQ(limiter->Available(), 5);
  EXPECT_EQ(Drain(*limiter), 5);
}

TEST(RateLimiterTest, ConcurrentGetsTakeEachTokenOnce) {
  constexpr int kTokens = 1000;
  constexpr int kThreads = 8;
  constexpr int kTicks = 200;
  auto limiter = Manual(kTokens);

  // Each phase: takers race for tokens, optionally beside a refill; afterwards
  // every token that was in the bucket was taken once or is still there.
  auto race = [&](bool refill) {
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kTokens; ++i) {
          if (limiter->Get().has_value()) admitted.fetch_add(1);
        }
      });
    }
    if (refill) {
      for (int i = 0; i < kTicks; ++i) limiter->Tick();
    }
    for (auto& t : threads) t.join();
    return admitted.load();
  };

  // Full bucket: exactly its tokens pass.
  EXPECT_EQ(race(false), kTokens);
  EXPECT_EQ(limiter->Available(), 0);
  // Empty bucket refilled while taken from: it never fills up, so every tick
  // adds one token, and each is taken once or left.
  const int admitted = race(true);
  EXPECT_EQ(admitted + limiter->Available(), kTicks);
}

TEST(RateLimiterTest, RefillTaskAddsTokensAndStopsOnDestruction) {
  auto made = NewRateLimiter(1ms, 2);
  ASSERT_TRUE(made.has_value());
  auto limiter = std::move(*made);
  EXPECT_EQ(Drain(*limiter), 2);
  // Waits for the refill task's tick; no timing is asserted.
  WaitFor(60s, 0s, [&] { return limiter->Available() != 0; });
  EXPECT_GE(limiter->Available(), 1);
  limiter.reset();  // the last owner: joins the running task
}

TEST(RateLimiterTest, DestructionStopsAnIdleRefillTask) {
  for (Duration interval : {Duration(1h), Duration::max()}) {
    auto limiter = NewRateLimiter(interval, 1);
    ASSERT_TRUE(limiter.has_value());
    EXPECT_TRUE((*limiter)->Get().has_value());
    EXPECT_FALSE((*limiter)->Get().has_value());
  }  // each destructor returns without waiting for the interval
}

}  // namespace
}  // namespace reachmeter
