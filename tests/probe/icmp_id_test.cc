/*
 * Checks that an identifier source hands out 1 to 65499 in order, starts again at 1, and keeps
 * this up when several threads call it at once. In the threaded tests each thread writes to its
 * own slot of a presized vector and is joined before the results are read, so the source is the
 * one object the threads contend for.
 */
#include "probe/icmp_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace reachmeter {
namespace {

TEST(IcmpIDTest, CountsUpAndWrapsAfter65499) {
  IcmpID id;
  for (int32_t want = 1; want <= 65499; ++want) {
    ASSERT_EQ(id.Get(), want);
  }
  EXPECT_EQ(id.Get(), 1);  // the 65500th call
  EXPECT_EQ(id.Get(), 2);  // the 65501st
  EXPECT_EQ(id.Get(), 3);
}

TEST(IcmpIDTest, ConcurrentCallersNeverShareAnIdentifier) {
  // Fewer calls than one cycle: every identifier must be handed out once.
  constexpr int kThreads = 8;
  // 8 * 6000 = 48000 calls stay below the 65499 of one cycle, so a repeat cannot come from
  // wrapping.
  constexpr int kPerThread = 6000;
  IcmpID id;
  std::vector<std::vector<int32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      got[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(id.Get());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int32_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int32_t>(i + 1));
}

TEST(IcmpIDTest, FirstCallsFromManyThreadsStartOnce) {
  // Many fresh sources, each first used by several threads at once.
  for (int round = 0; round < 200; ++round) {
    IcmpID id;
    std::vector<int32_t> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) threads.emplace_back([&, t] { got[t] = id.Get(); });
    for (auto& th : threads) th.join();
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, (std::vector<int32_t>{1, 2, 3, 4}));
  }
}

TEST(IcmpIDTest, ProcessSourceIsSharedAcrossRuns) {
  IcmpID& a = ProcessIcmpID();
  IcmpID& b = ProcessIcmpID();
  EXPECT_EQ(&a, &b);
  int32_t first = a.Get();
  int32_t second = b.Get();
  // The order is left open: the shared source may wrap between the calls, giving 65499 and then 1.
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace reachmeter
