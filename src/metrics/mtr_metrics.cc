#include "metrics/families.h"

namespace reachmeter {

MTRMetrics::MTRMetrics(std::shared_ptr<const StructuredLogger> logger,
                       std::shared_ptr<Resolver> resolver)
    : baseMetrics("mtr"), logger_(std::move(logger)), resolver_(std::move(resolver)) {
  const std::vector<std::string> labels = {"name", "target", "ttl", "path"};
  addMetric("rtt_seconds", "Round Trip Time in seconds", {"name", "target", "ttl", "path", "type"});
  addMetric("rtt_snt_count", "Round Trip Send Package Total", labels);
  addMetric("rtt_snt_fail_count", "Round Trip Send Package Fail Total", labels);
  addMetric("rtt_snt_seconds", "Round Trip Send Package Time Total", labels);
  addMetric("hops", "Number of route hops", {"name", "target"});
  addMetric("targets", "Number of active targets", {});
  addMetric("up", "Exporter state", {});
}

// Placeholder until the MTR family lands.
void MTRMetrics::Collect(const NetworkConfig*) {}

}  // namespace reachmeter
