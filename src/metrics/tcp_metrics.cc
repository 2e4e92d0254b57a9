#include "metrics/families.h"
#include "probe/tcp.h"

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

void TCPMetrics::Collect(const NetworkConfig* config) {
  if (config == nullptr) {
    logger_->Warn("TCP config is nil");
    return;
  }
  setMetricWithLabels("up", nullptr, 1);

  int64_t count = 0;
  for (const auto& target : config->Targets) {
    if (target.Type != "TCP") continue;
    auto addrs = DestAddrs(target.Host, *resolver_, std::chrono::seconds(5));
    ++count;

    auto labels_for = [&](const std::string& target_ip) {
      return Labels{{"name", target.Name},
                    {"target", target.Host},
                    {"target_ip", target_ip},
                    {"source_ip", target.SourceIp},
                    {"port", target.Port}};
    };

    if (!addrs || addrs->empty()) {
      SlogValue error;  // the logger's null value when the list was merely empty
      if (!addrs) error = SlogValue(addrs.error());
      logger_->Warn("Failed to resolve target", {{"host", target.Host}, {"error", error}});
      setMetricWithLabels("connection_status", labels_for("unknown"), 0);
      continue;
    }

    for (const auto& addr : *addrs) {
      auto result = PortTest(target.Host, addr, target.Port, target.SourceIp);
      auto labels = labels_for(addr);
      if (result.ok) {
        setMetricWithLabels("connection_status", labels, 1);
        setMetricWithLabels("connection_seconds", labels, DurationSeconds(result.elapsed));
      } else {
        setMetricWithLabels("connection_status", labels, 0);
      }
    }
  }
  setMetricWithLabels("targets", nullptr, static_cast<double>(count));
}

}  // namespace reachmeter
