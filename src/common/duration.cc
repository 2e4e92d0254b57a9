#include "common/duration.h"

#include <cmath>
#include <limits>

namespace reachmeter {

Duration DurationFromDouble(double ns) {
  if (std::isnan(ns)) return Duration(0);
  // 2^63 is exactly representable as a double; anything at or above it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (ns >= kLimit) return Duration(std::numeric_limits<int64_t>::max());
  if (ns <= -kLimit) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(std::trunc(ns)));
}

}  // namespace reachmeter
