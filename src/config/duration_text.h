#pragma once

#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace reachmeter {

// Duration text: an optional sign, then one or more decimal numbers, each with
// an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h").
// A lone "0" is zero; any other bare number is rejected.
// Errors read like: invalid duration "abc", missing unit in duration "5".
Result<Duration> ParseDuration(std::string_view text);

}  // namespace reachmeter
