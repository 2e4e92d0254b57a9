/*
 * Pins the conversions between nanosecond durations and floating-point numbers, including negative
 * values and values outside the int64 range.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace reachmeter {
namespace {

TEST(DurationTest, SecondsSplitsWholeAndFraction) {
  EXPECT_DOUBLE_EQ(DurationSeconds(std::chrono::milliseconds(10)), 0.01);
  // 200,000,000,000,000 ns divided by 1e9 is 200,000 s.
  EXPECT_DOUBLE_EQ(DurationSeconds(Duration(200000000000000)), 200000);
  EXPECT_DOUBLE_EQ(DurationSeconds(Duration(8164965)), 0.008164965);
  EXPECT_DOUBLE_EQ(DurationSeconds(Duration(-1500000000)), -1.5);
}

TEST(DurationTest, FromDoubleTruncatesAndSaturates) {
  EXPECT_EQ(DurationFromDouble(8164965.9).count(), 8164965);
  // Truncation goes toward zero; flooring would give -3.
  EXPECT_EQ(DurationFromDouble(-2.7).count(), -2);
  // A plain cast of an out-of-range double to int64 is undefined, so the limits must be applied
  // before converting.
  EXPECT_EQ(DurationFromDouble(1e300).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(DurationFromDouble(-1e300).count(), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace reachmeter
