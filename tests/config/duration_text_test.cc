/*
 * Checks ParseDuration with two tables: texts that must yield an exact nanosecond count, and texts
 * that must fail with an exact message.
 */
#include "config/duration_text.h"

#include <gtest/gtest.h>

namespace reachmeter {
namespace {

TEST(DurationTextTest, ParsesValidTexts) {
  struct Case {
    const char* text;
    // Expected total in nanoseconds: 1h30m is 5400 s, so 5'400'000'000'000.
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"5s", 5'000'000'000},
      {"250ms", 250'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"-2m", -120'000'000'000},
      {"+3us", 3000},
      {"3µs", 3000},
      {"10ns", 10},
      {"168h", 604'800'000'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Asserted before d is dereferenced below; gtest evaluates the streamed message only on
    // failure, when an error exists.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(DurationTextTest, RejectsInvalidTexts) {
  struct Case {
    const char* text;
    // 3000000h is 10'800'000'000 s, about 1.08e19 ns, past the int64_t maximum of about 9.22e18,
    // so it must be reported rather than wrapped.
    const char* message;
  } cases[] = {
      {"5", "missing unit in duration \"5\""},
      {"", "invalid duration \"\""},
      {"abc", "invalid duration \"abc\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"-", "invalid duration \"-\""},
      {".s", "invalid duration \".s\""},
      {"3000000h", "duration \"3000000h\" is out of range"},
      {"99999999999999999999s", "duration \"99999999999999999999s\" is out of range"},
      // Quotes, backslashes and control bytes are escaped, not written raw.
      {"5\"\\\n\x01", "unknown unit \"\\\"\\\\\\n\\x01\" in duration \"5\\\"\\\\\\n\\x01\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message, c.message);
  }
}

}  // namespace
}  // namespace reachmeter
