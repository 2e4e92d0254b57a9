#include "probe/latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace reachmeter {

namespace {

// 2^(j/8) / 2 for j = 0..7: the upper bounds of the eight buckets of one
// power of two, as fractions of frexp.
constexpr std::array<double, 8> kFractionBounds = {
    0.5,
    0.5 * 1.0905077326652577,  // 2^(1/8)
    0.5 * 1.1892071150027210,  // 2^(2/8)
    0.5 * 1.2968395546510096,  // 2^(3/8)
    0.5 * 1.4142135623730951,  // 2^(4/8)
    0.5 * 1.5422108254079407,  // 2^(5/8)
    0.5 * 1.6817928305074290,  // 2^(6/8)
    0.5 * 1.8340080864093424,  // 2^(7/8)
};

}  // namespace

int LatencyHistogram::NativeIndex(double seconds) {
  // seconds = frac x 2^exp with frac in [0.5, 1): the bucket is found among
  // the eight of that power of two without a logarithm, so exact powers of
  // two land on their own upper bound.
  int exp = 0;
  const double frac = std::frexp(seconds, &exp);
  const auto j =
      static_cast<int>(std::lower_bound(kFractionBounds.begin(), kFractionBounds.end(), frac) -
                       kFractionBounds.begin());
  return j + (exp - 1) * 8;
}

void LatencyHistogram::Observe(Duration latency) {
  if (latency < Duration{0}) latency = Duration{0};
  ++count_;
  sum_ += latency;
  const double seconds = DurationSeconds(latency);

  int k = 0;
  while (k < kClassicBuckets && seconds > ClassicBound(k)) ++k;
  ++classic_[static_cast<size_t>(k)];

  if (seconds <= kZeroThreshold) {
    ++zero_;
    return;
  }
  const int index = std::clamp(NativeIndex(seconds), kMinIndex, kMaxIndex);
  ++native_[static_cast<size_t>(index - kMinIndex)];
}

}  // namespace reachmeter
