/*
 * Computes the mean, deviation and range of duration samples. Both deviations are square roots
 * built on TimeSquaredDeviation, which takes its mean from TimeAverage. Floating-point results are
 * in Duration ticks, and too few samples give zero.
 */
#include "probe/stats.h"

#include <cmath>
#include <cstdint>

namespace reachmeter {

double TimeAverage(const std::vector<Duration>& samples) {
  if (samples.empty()) return 0;
  int64_t sum = 0;
  for (auto d : samples) sum += d.count();
  return static_cast<double>(sum) / static_cast<double>(samples.size());
}

double TimeSquaredDeviation(const std::vector<Duration>& samples) {
  const double avg = TimeAverage(samples);
  double total = 0;
  for (auto d : samples) {
    const double diff = static_cast<double>(d.count()) - avg;
    total += diff * diff;
  }
  return total;
}

double TimeUncorrectedDeviation(const std::vector<Duration>& samples) {
  if (samples.empty()) return 0;
  return std::sqrt(TimeSquaredDeviation(samples) / static_cast<double>(samples.size()));
}

double TimeCorrectedDeviation(const std::vector<Duration>& samples) {
  // Dividing by n - 1 needs two samples. For 2, 4 and 6 ticks the squares sum to 8, giving sqrt(8
  // / 2) = 2.
  if (samples.size() < 2) return 0;
  return std::sqrt(TimeSquaredDeviation(samples) / static_cast<double>(samples.size() - 1));
}

Duration TimeRange(const std::vector<Duration>& samples) {
  if (samples.size() < 2) return Duration(0);
  Duration largest(0);
  // Starts from a sample, since zero would stay below every positive one.
  Duration smallest = samples.front();
  for (auto d : samples) {
    if (d > largest) largest = d;
    if (d < smallest) smallest = d;
  }
  return largest - smallest;
}

}  // namespace reachmeter
