#pragma once

#include <chrono>
#include <cstdint>

namespace reachmeter {

// Every duration is a signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Seconds of a duration as published in metrics: whole seconds (truncating
// integer division) plus the remaining nanoseconds over 1e9.
inline double DurationSeconds(Duration d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) +
         static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Converts a floating-point nanosecond value into a duration by truncation
// toward zero, saturating at the limits of the 64-bit range (NaN gives 0).
Duration DurationFromDouble(double ns);

}  // namespace reachmeter
