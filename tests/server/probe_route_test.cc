/*
 * Checks how long a probe may take, given the scrape timeout a header states in seconds. The
 * expected margin is a tenth of the timeout but at most half a second: 2.5 leaves 2.25, and 10
 * leaves 9.5, not 9. Values that are empty, not positive, not finite or not purely numeric give no
 * budget.
 */
#include "server/probe_route.h"

#include <gtest/gtest.h>

namespace reachmeter {
namespace {

using std::chrono::milliseconds;

TEST(ProbeBudget, TheScrapeTimeOutLessAMargin) {
  struct Case {
    const char* header;
    std::optional<Duration> budget;
  } cases[] = {
      {"10", milliseconds(9500)},  {"2.5", milliseconds(2250)}, {"1", milliseconds(900)},
      {"0.2", milliseconds(180)},  {"", std::nullopt},          {"0", std::nullopt},
      {"-3", std::nullopt},        {"ten", std::nullopt},       {"10s", std::nullopt},
      {"nan", std::nullopt},       {"inf", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ProbeBudget(c.header);
    ASSERT_EQ(got.has_value(), c.budget.has_value()) << c.header;
    if (got) {
      // Allows a small difference because the budget is worked out from a decimal fraction.
      EXPECT_NEAR(DurationSeconds(*got), DurationSeconds(*c.budget), 1e-6) << c.header;
    }
  }
}

}  // namespace
}  // namespace reachmeter
