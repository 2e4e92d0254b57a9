/*
 * Turns text such as "1h30m" into a signed 64-bit count of nanoseconds. ParseDuration strips the
 * sign, then loops over number and unit pairs, with LeadingInt and LeadingFraction taking digits
 * off the front of the same string_view. The sum is kept unsigned and may reach 2^63, because the
 * most negative duration has that magnitude while the largest positive one is 2^63 - 1.
 */
#include "config/duration_text.h"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "common/text.h"

namespace reachmeter {

namespace {

constexpr uint64_t kMaxDuration = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

// Leading decimal digits of s as a number; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before the multiplication so that x * 10 can't wrap. The test after it settles the
    // last digit: 9223372036854775808 passes, 9223372036854775809 does not.
    if (x > (1ull << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (1ull << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits: value and scale, dropping digits that no longer fit.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Further digits are still consumed, so the caller finds the unit next, but x and scale stay a
    // matching pair.
    if (overflow) continue;
    if (x > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Errorf("invalid duration {}", QuoteEscaped(orig, true)); };
  auto too_long = [&] {
    return Errorf("duration {} is out of range", QuoteEscaped(orig, true));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0, f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return too_long();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t len = s.size();
      LeadingFraction(s, f, scale);
      post = len != s.size();
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so a space or a second sign becomes part of it
    // and makes it unknown, as in "1h 30m".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Errorf("missing unit in duration {}", QuoteEscaped(orig, true));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const auto& cand : kUnits) {
      if (cand.name == u) unit = cand.ns;
    }
    if (unit == 0) {
      return Errorf("unknown unit {} in duration {}", QuoteEscaped(u, true),
                    QuoteEscaped(orig, true));
    }
    // Dividing the limit avoids computing v * unit, which could wrap.
    if (v > (1ull << 63) / unit) return too_long();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * (3600000000000 / 10) adds 1800000000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (1ull << 63)) return too_long();
    }
    d += v;
    if (d > (1ull << 63)) return too_long();
  }
  if (neg) {
    // 2^63 does not fit a positive int64_t, so it maps straight to the minimum.
    return Duration(d == (1ull << 63) ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(d));
  }
  if (d > kMaxDuration) return too_long();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace reachmeter
