/*
 * Checks five statistics over a list of durations against expected values. Each StatsCase carries
 * the samples and one expected result per function, and the parameterised test runs all five on
 * it. Floating-point results are compared with a tolerance, the range exactly. A separate test
 * covers turning the deviations back into a Duration.
 */
#include "probe/stats.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <string>
#include <vector>

namespace reachmeter {
namespace {

using std::chrono::milliseconds;

struct StatsCase {
  std::string name;
  std::vector<Duration> samples;
  double average;
  // The plain sum of squared distances from the average: for 10, 20 and 30 ms, 1e14 + 0 + 1e14 =
  // 2e14.
  double squared;
  double uncorrected;
  // Divides that sum by the count less one before the root, sqrt(2e14 / 2) = 1e7, where
  // uncorrected divides by the count. A single sample must give 0.
  double corrected;
  Duration range;
};
// Shows the case by its name in test listings.
void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

class StatsTest : public ::testing::TestWithParam<StatsCase> {};

// The absolute part of the tolerance serves expected values of 0, where the relative part
// vanishes.
void ExpectClose(double got, double want) { EXPECT_NEAR(got, want, std::abs(want) * 1e-9 + 1e-9); }

TEST_P(StatsTest, AllFive) {
  const auto& c = GetParam();
  ExpectClose(TimeAverage(c.samples), c.average);
  ExpectClose(TimeSquaredDeviation(c.samples), c.squared);
  ExpectClose(TimeUncorrectedDeviation(c.samples), c.uncorrected);
  ExpectClose(TimeCorrectedDeviation(c.samples), c.corrected);
  EXPECT_EQ(TimeRange(c.samples), c.range);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, StatsTest,
    ::testing::Values(
        StatsCase{"TenTwentyThirtyMs",
                  {milliseconds(10), milliseconds(20), milliseconds(30)},
                  2e7,
                  2e14,
                  std::sqrt(2e14 / 3),
                  1e7,
                  milliseconds(20)},
        StatsCase{"OneSample", {milliseconds(15)}, 1.5e7, 0, 0, 0, Duration(0)},
        StatsCase{"Empty", {}, 0, 0, 0, 0, Duration(0)},
        StatsCase{
            "OneAndTwoNs", {Duration(1), Duration(2)}, 1.5, 0.5, 0.5, std::sqrt(0.5), Duration(1)},
        // Unordered samples: the range is still largest minus smallest.
        StatsCase{"Unordered",
                  {milliseconds(30), milliseconds(10), milliseconds(20)},
                  2e7,
                  2e14,
                  std::sqrt(2e14 / 3),
                  1e7,
                  milliseconds(20)}),
    [](const auto& p) { return p.param.name; });

TEST(StatsTruncationTest, DeviationsAsPingStoresThem) {
  // How the ping runner stores them: truncated toward zero.
  std::vector<Duration> s = {milliseconds(10), milliseconds(20), milliseconds(30)};
  EXPECT_EQ(DurationFromDouble(TimeSquaredDeviation(s)).count(), 200000000000000);
  // The root is about 8164965.81, so rounding would give 8164966.
  EXPECT_EQ(DurationFromDouble(TimeUncorrectedDeviation(s)).count(), 8164965);
  EXPECT_EQ(DurationFromDouble(TimeCorrectedDeviation(s)).count(), 10000000);
}

}  // namespace
}  // namespace reachmeter
