#include "metrics/families.h"

namespace reachmeter {

TCPMetrics::TCPMetrics(std::shared_ptr<const StructuredLogger> logger,
                       std::shared_ptr<Resolver> resolver)
    : baseMetrics("tcp"), logger_(std::move(logger)), resolver_(std::move(resolver)) {
  const std::vector<std::string> labels = {"name", "target", "target_ip", "source_ip", "port"};
  addMetric("connection_seconds", "Connection time in seconds", labels);
  addMetric("connection_status", "Connection Status", labels);
  addMetric("targets", "Number of active targets", {});
  addMetric("up", "Exporter state", {});
}

// Placeholder until the TCP family lands.
void TCPMetrics::Collect(const NetworkConfig*) {}

}  // namespace reachmeter
