#include "config/duration_text.h"

#include <gtest/gtest.h>

namespace reachmeter {
namespace {

TEST(DurationTextTest, ParsesValidTexts) {
  struct Case {
    const char* text;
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
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(DurationTextTest, RejectsInvalidTexts) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"5", "time: missing unit in duration \"5\""},
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message, c.message);
  }
}

TEST(DurationTextTest, FormatsLikeItParses) {
  EXPECT_EQ(FormatDuration(Duration(0)), "0s");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(1)), "1s");
  EXPECT_EQ(FormatDuration(std::chrono::minutes(90)), "1h30m0s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(Duration(-1500000000)), "-1.5s");
}

}  // namespace
}  // namespace reachmeter
