/*
 * Turns clock readings into local RFC 3339 text and decides whether a value can stand bare in a
 * key=value line or has to be quoted.
 */
#include "log/log_text.h"

#include <ctime>

#include <fmt/format.h>

#include "common/text.h"

namespace reachmeter::log {

std::string LocalRfc3339(std::chrono::system_clock::time_point t, TimeFraction fraction) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = ns_total / 1'000'000'000;
  int64_t frac = ns_total % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
  // one second mends it: -0.5 s gives 0 and -500000000, then -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  struct tm tm_local {};
  localtime_r(&secs, &tm_local);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm_local);
  std::string out = buf;
  if (fraction == TimeFraction::kMillis) {
    out += fmt::format(".{:03d}", frac / 1'000'000);
  } else if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 ns becomes "050000000", then ".05".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm_local.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

namespace {

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Bytes from 0x80 up pass here but not in IsWordByte, so UTF-8 text stays bare under kSeparators
// and is quoted under kNotAWord.
bool IsSeparatorByte(unsigned char c) {
  return c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f;
}

}  // namespace

std::string KeyValueText(std::string_view s, QuoteWhen when) {
  bool quote = s.empty();
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (quote) break;
    quote = when == QuoteWhen::kSeparators ? IsSeparatorByte(c) : !IsWordByte(c);
  }
  if (!quote) return std::string(s);
  return QuoteEscaped(s, /*named_controls=*/when == QuoteWhen::kSeparators);
}

}  // namespace reachmeter::log
