#pragma once

#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace reachmeter {

// Duration text: an optional sign, then one or more decimal numbers, each with
// an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h").
// A lone "0" is zero; any other bare number is rejected.
// Errors read like: time: invalid duration "5", time: missing unit in duration "5".
Result<Duration> ParseDuration(std::string_view text);

// The shortest duration text that parses back to `d` (1h30m0s, 250ms, 0s).
std::string FormatDuration(Duration d);

}  // namespace reachmeter
