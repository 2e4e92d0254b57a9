/*
 * Checks that `ParallelFor` covers the index range exactly and respects its limit of 4, for counts
 * of zero, below and above that limit.
 */
#include "common/parallel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace reachmeter {
namespace {

TEST(ParallelForTest, RunsEveryIndexOnceWithinTheBound) {
  for (size_t n : {0u, 1u, 7u, 100u}) {
    std::mutex mu;
    // A multiset keeps duplicates, so an index that ran twice shows up in the counts.
    std::multiset<size_t> seen;
    std::atomic<int> in_flight{0}, peak{0};
    ParallelFor(n, 4, [&](size_t i) {
      int now = ++in_flight;
      int p = peak.load();
      // Raises `peak` to `now` unless it is already as high; a failed exchange reloads `p`, so the
      // comparison is repeated with the current value.
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      {
        std::lock_guard lock(mu);
        seen.insert(i);
      }
      --in_flight;
    });
    ASSERT_EQ(seen.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen.count(i), 1u);
    EXPECT_LE(peak.load(), 4);
  }
}

}  // namespace
}  // namespace reachmeter
