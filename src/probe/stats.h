/*
 * Declares the statistics taken over a list of Duration samples: an average and three deviations
 * as plain doubles, and a range as a Duration.
 */
#pragma once

#include <vector>

#include "common/duration.h"

namespace reachmeter {

double TimeAverage(const std::vector<Duration>& samples);
double TimeSquaredDeviation(const std::vector<Duration>& samples);
double TimeUncorrectedDeviation(const std::vector<Duration>& samples);
double TimeCorrectedDeviation(const std::vector<Duration>& samples);
Duration TimeRange(const std::vector<Duration>& samples);

}  // namespace reachmeter
