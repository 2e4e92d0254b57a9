#pragma once

// The answer to a probe on request, made of the samples its family
// published for the target.

#include <string>
#include <vector>

#include "common/duration.h"
#include "metrics/collector.h"
#include "metrics/probe_module.h"

namespace reachmeter {

// Whether the family's samples of one target say it was reached, for a
// module of `type`.
bool Succeeded(const std::string& type, const std::vector<ConstMetric>& samples);

// The answer: the family's series of the target, then probe_success and
// probe_duration_seconds.
ProbeAnswer AnswerOf(std::vector<ConstMetric> samples, bool success, Duration took);

}  // namespace reachmeter
