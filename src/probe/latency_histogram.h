#pragma once

// Latencies (round trips, connection and request times) counted into fixed
// buckets: classic buckets from 50 us doubling to about 26 s, and the
// exponential buckets of a native histogram (schema 3: eight buckets per
// power of two) from about 1 us to 32 s. The memory is the same however many
// it counts.

#include <array>
#include <cstdint>

#include "common/duration.h"

namespace reachmeter {

class LatencyHistogram {
 public:
  // Classic upper bounds: 50 us x 2^k for k below kClassicBuckets.
  static constexpr int kClassicBuckets = 20;
  static double ClassicBound(int k) { return 50e-6 * static_cast<double>(int64_t{1} << k); }

  // Native buckets: index i holds (2^((i-1)/8), 2^(i/8)] seconds;
  // latencies at or below the zero threshold go to the zero bucket.
  static constexpr int kSchema = 3;
  static constexpr int kMinIndex = -159;  // (2^-20, 2^-19.875]
  static constexpr int kMaxIndex = 40;    // (2^4.875, 2^5]
  static constexpr double kZeroThreshold = 1.0 / (1 << 20);

  void Observe(Duration latency);

  uint64_t count() const { return count_; }
  double sum_seconds() const { return DurationSeconds(sum_); }
  // Latencies in classic bucket k (not cumulative); k == kClassicBuckets
  // counts those above the last bound.
  uint64_t classic(int k) const { return classic_[static_cast<size_t>(k)]; }
  uint64_t zero_count() const { return zero_; }
  // Latencies in native bucket `index` (kMinIndex..kMaxIndex).
  uint64_t native(int index) const { return native_[static_cast<size_t>(index - kMinIndex)]; }

  // The native bucket of a latency of `seconds` (above the zero threshold).
  static int NativeIndex(double seconds);

 private:
  uint64_t count_ = 0;
  Duration sum_{0};
  std::array<uint64_t, kClassicBuckets + 1> classic_{};
  uint64_t zero_ = 0;
  std::array<uint32_t, kMaxIndex - kMinIndex + 1> native_{};
};

}  // namespace reachmeter
