#include <string>
#include <vector>

#include "common/parallel.h"
#include "metrics/families.h"
#include "probe/tcp.h"

namespace reachmeter {

namespace {
constexpr auto kResolveTimeout = std::chrono::seconds(5);
}  // namespace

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

  std::vector<const Target*> targets;
  for (const auto& target : config->Targets) {
    if (target.Type == "TCP") targets.push_back(&target);
  }

  // Resolve every target side by side.
  std::vector<Result<std::vector<std::string>>> addrs(targets.size());
  ParallelFor(targets.size(), kFamilyMaxInFlight, [&](size_t i) {
    addrs[i] = DestAddrs(targets[i]->Host, *resolver_, kResolveTimeout);
  });

  // Then test every (target, address) pair side by side.
  struct Check {
    const Target* target;
    std::string address;
    PortTestResult result;
  };
  std::vector<Check> checks;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!addrs[i]) continue;
    for (const auto& addr : *addrs[i]) checks.push_back({targets[i], addr, {}});
  }
  ParallelFor(checks.size(), kFamilyMaxInFlight, [&](size_t i) {
    Check& c = checks[i];
    c.result = PortTest(c.target->Host, c.address, c.target->Port, c.target->SourceIp);
  });

  // Write the store (and log) in configuration order.
  auto labels_for = [](const Target& target, const std::string& target_ip) {
    return Labels{{"name", target.Name},
                  {"target", target.Host},
                  {"target_ip", target_ip},
                  {"source_ip", target.SourceIp},
                  {"port", target.Port}};
  };
  size_t next = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = *targets[i];
    if (!addrs[i] || addrs[i]->empty()) {
      SlogValue error;  // the logger's null value when the list was merely empty
      if (!addrs[i]) error = SlogValue(addrs[i].error());
      logger_->Warn("Failed to resolve target", {{"host", target.Host}, {"error", error}});
      setMetricWithLabels("connection_status", labels_for(target, "unknown"), 0);
      continue;
    }
    for (size_t n = 0; n < addrs[i]->size(); ++n, ++next) {
      const Check& c = checks[next];
      auto labels = labels_for(target, c.address);
      if (c.result.ok) {
        setMetricWithLabels("connection_status", labels, 1);
        setMetricWithLabels("connection_seconds", labels, DurationSeconds(c.result.elapsed));
      } else {
        setMetricWithLabels("connection_status", labels, 0);
      }
    }
  }
  setMetricWithLabels("targets", nullptr, static_cast<double>(targets.size()));
}

}  // namespace reachmeter
