/*
 * Pins the size syntax of `ParseBytes`: a number, optional blanks and an optional unit in either
 * case. The tables cover the unit factors, how numbers are read and rounded, and the exact error
 * texts, so rewording a message breaks a test.
 */
#include "config/byte_size.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace reachmeter {
namespace {

// Units with an "i" are powers of 1024, the others powers of 1000. A multiplier of 3 keeps even
// the largest unit in range: 3 * 2^60 is about 3.5e18, below the uint64 limit of about 1.8e19.
TEST(ByteSizeTest, EveryUnit) {
  struct Unit {
    const char* name;
    uint64_t factor;
  } units[] = {
      {"", 1},
      {"b", 1},
      {"k", 1000},
      {"kb", 1000},
      {"ki", 1ull << 10},
      {"kib", 1ull << 10},
      {"m", 1'000'000},
      {"mb", 1'000'000},
      {"mi", 1ull << 20},
      {"mib", 1ull << 20},
      {"g", 1'000'000'000},
      {"gb", 1'000'000'000},
      {"gi", 1ull << 30},
      {"gib", 1ull << 30},
      {"t", 1'000'000'000'000},
      {"tb", 1'000'000'000'000},
      {"ti", 1ull << 40},
      {"tib", 1ull << 40},
      {"p", 1'000'000'000'000'000},
      {"pb", 1'000'000'000'000'000},
      {"pi", 1ull << 50},
      {"pib", 1ull << 50},
      {"e", 1'000'000'000'000'000'000},
      {"eb", 1'000'000'000'000'000'000},
      {"ei", 1ull << 60},
      {"eib", 1ull << 60},
  };
  for (const auto& u : units) {
    std::string upper = u.name;
    // `toupper` is undefined for negative values, hence the detour through unsigned char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Tries lower case, upper case, and upper case with a blank on both sides of the unit.
    for (const std::string& text :
         {"3" + std::string(u.name), "3" + upper, "3 " + upper + " "}) {
      auto got = ParseBytes(text);
      ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message;
      EXPECT_EQ(*got, 3 * u.factor) << text;
    }
  }
}

// Commas are dropped wherever they stand, so "1,0,0" reads as 100. The fraction is applied before
// truncation: 1.5 GB gives 1,500,000,000, while 0.5b gives 0. A tiny fraction with hundreds of
// digits counts as 0, not as an error.
TEST(ByteSizeTest, Numbers) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"10MB", 10'000'000},
      {"10MiB", 10'485'760},
      {"1.5 GB", 1'500'000'000},
      {"1,000kb", 1'000'000},
      {"1,0,0", 100},
      {"512", 512},
      {"0", 0},
      {"1.", 1},
      {".5k", 500},
      {"1.9", 1},  // truncated to whole bytes
      {"0.5b", 0},
      {"18EB", 18'000'000'000'000'000'000ull},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0},
  };
  for (const auto& c : cases) {
    auto got = ParseBytes(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ByteSizeTest, Errors) {
  // 400 nines exceed even a double, whose maximum is about 1.8e308, so the number itself is
  // refused before any unit matters.
  const std::string huge(400, '9');
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "missing number"},
      {"MB", "missing number"},
      {" 10MB", "missing number"},
      {"-1MB", "missing number"},
      {".", "invalid number \".\""},
      {",", "missing number"},
      {"1.2.3mb", "invalid number \"1.2.3\""},
      {huge, "number \"" + huge + "\" is out of range"},
      {"10XB", "unhandled size name: xb"},
      {"10 K B", "unhandled size name: k b"},
      {"1e3", "unhandled size name: e3"},
      {"16EiB", "too large: 16EiB"},
      {"18446744073709551615", "too large: 18446744073709551615"},
      {"20 eb", "too large: 20 eb"},
  };
  for (const auto& c : cases) {
    auto got = ParseBytes(c.text);
    // On an unexpected success the parsed value is printed, as there is no error to show.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace reachmeter
