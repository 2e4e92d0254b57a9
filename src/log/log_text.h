#pragma once

// What the levelled and the structured logger write alike: time stamps and
// values of key=value pairs.

#include <chrono>
#include <string>
#include <string_view>

namespace reachmeter::log {

enum class TimeFraction {
  kMillis,        // always three digits
  kTrimmedNanos,  // up to nine digits, trailing zeros (and a bare dot) left out
};

// RFC 3339 in the local zone ("Z" for UTC).
std::string LocalRfc3339(std::chrono::system_clock::time_point t, TimeFraction fraction);

enum class QuoteWhen {
  // Empty, or holding a space, '=', '"' or a control byte; control bytes
  // with a name (\a, \b, ...) are escaped by it.
  kSeparators,
  // Empty, or holding anything but letters, digits and "-._/@^+".
  kNotAWord,
};

// `s` bare, or in double quotes with escapes when `when` says so.
std::string KeyValueText(std::string_view s, QuoteWhen when);

}  // namespace reachmeter::log
