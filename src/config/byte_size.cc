#include "config/byte_size.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"

namespace reachmeter {

namespace {

struct Unit {
  std::string_view name;
  double factor;
};

constexpr double kKi = 1024.0;

constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", 1e3},
    {"kb", 1e3},
    {"ki", kKi},
    {"kib", kKi},
    {"m", 1e6},
    {"mb", 1e6},
    {"mi", kKi * kKi},
    {"mib", kKi * kKi},
    {"g", 1e9},
    {"gb", 1e9},
    {"gi", kKi * kKi * kKi},
    {"gib", kKi * kKi * kKi},
    {"t", 1e12},
    {"tb", 1e12},
    {"ti", kKi * kKi * kKi * kKi},
    {"tib", kKi * kKi * kKi * kKi},
    {"p", 1e15},
    {"pb", 1e15},
    {"pi", kKi * kKi * kKi * kKi * kKi},
    {"pib", kKi * kKi * kKi * kKi * kKi},
    {"e", 1e18},
    {"eb", 1e18},
    {"ei", kKi * kKi * kKi * kKi * kKi * kKi},
    {"eib", kKi * kKi * kKi * kKi * kKi * kKi},
};

// 2^64: the first value that no longer fits an unsigned 64-bit count.
constexpr double kTwoTo64 = 18446744073709551616.0;

// What may surround the unit: the C locale's white space.
constexpr std::string_view kSpaces = " \t\n\v\f\r";

// Parses a run of digits and points: at least one digit, at most one point.
// An overflow is an error, an underflow is zero.
Result<double> ParseNumber(const std::string& num) {
  const auto points = std::count(num.begin(), num.end(), '.');
  const bool has_digit = std::any_of(num.begin(), num.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; });
  if (num.empty()) return MakeError("missing number");
  if (points > 1 || !has_digit) return Errorf("invalid number \"{}\"", num);
  double value = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value,
                                   std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: a nonzero integer part overflowed, else the
    // fraction was too small to represent.
    const auto int_part = num.substr(0, num.find('.'));
    if (int_part.find_first_not_of('0') != std::string::npos) {
      return Errorf("number \"{}\" is out of range", num);
    }
    return 0.0;
  }
  if (ec != std::errc() || end != num.data() + num.size()) {
    return Errorf("invalid number \"{}\"", num);
  }
  return value;
}

}  // namespace

Result<uint64_t> ParseBytes(std::string_view text) {
  size_t last = 0;
  while (last < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[last])) || text[last] == '.' ||
          text[last] == ',')) {
    ++last;
  }
  std::string num;
  for (char c : text.substr(0, last)) {
    if (c != ',') num += c;
  }
  auto value = ParseNumber(num);
  if (!value) return std::unexpected(value.error());

  const std::string unit = ToLower(Trim(text.substr(last), kSpaces));

  for (const auto& u : kUnits) {
    if (u.name != unit) continue;
    const double bytes = *value * u.factor;
    if (bytes >= kTwoTo64) return Errorf("too large: {}", text);
    return static_cast<uint64_t>(bytes);
  }
  return Errorf("unhandled size name: {}", unit);
}

}  // namespace reachmeter
