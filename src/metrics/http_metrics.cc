#include "metrics/families.h"

namespace reachmeter {

HTTPMetrics::HTTPMetrics(std::shared_ptr<const StructuredLogger> logger,
                         std::shared_ptr<Resolver> resolver)
    : baseMetrics("http"), logger_(std::move(logger)), resolver_(std::move(resolver)) {
  addMetric("get_seconds", "HTTP Get Drill Down time in seconds", {"name", "target", "type"});
  addMetric("get_content_bytes", "HTTP Get Content Size in bytes", {"name", "target"});
  addMetric("get_status", "HTTP Get Status", {"name", "target"});
  addMetric("get_targets", "Number of active targets", {});
  addMetric("get_up", "Exporter state", {});
}

// Placeholder until the HTTP GET family lands.
void HTTPMetrics::Collect(const NetworkConfig*) {}

}  // namespace reachmeter
