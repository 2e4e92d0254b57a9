#include "metrics/families.h"

namespace reachmeter {

PingMetrics::PingMetrics(std::shared_ptr<const StructuredLogger> logger,
                         std::shared_ptr<Resolver> resolver)
    : baseMetrics("ping"), logger_(std::move(logger)), resolver_(std::move(resolver)) {
  const std::vector<std::string> labels = {"name", "target", "target_ip"};
  addMetric("status", "Ping Status", labels);
  addMetric("rtt_seconds", "Round Trip Time in seconds", {"name", "target", "target_ip", "type"});
  addMetric("rtt_snt_count", "Packet sent count", labels);
  addMetric("rtt_snt_fail_count", "Packet sent fail count", labels);
  addMetric("rtt_snt_seconds", "Packet sent time total", labels);
  addMetric("loss_percent", "Packet loss in percent", labels);
  addMetric("targets", "Number of active targets", {});
  addMetric("up", "Exporter state", {});
}

// Placeholder until the ping family lands.
void PingMetrics::Collect(const NetworkConfig*) {}

}  // namespace reachmeter
