#include "metrics/tcp_metrics.h"

#include <string>
#include <vector>

#include "metrics/family_pipeline.h"
#include "probe/probe_engine.h"
#include "probe/tcp.h"

namespace reachmeter {

namespace {
constexpr auto kResolveTimeout = std::chrono::seconds(5);
}  // namespace

TCPMetrics::TCPMetrics(std::shared_ptr<const StructuredLogger> logger,
                       std::shared_ptr<Resolver> resolver)
    : baseMetrics("tcp"), logger_(std::move(logger)), resolver_(std::move(resolver)) {
  const std::vector<std::string> labels = {"name", "target", "target_ip", "source_ip", "port"};
  // Names and help texts ("Connection Status", "Exporter state") are what
  // dashboards and alert rules already query: they stay as they are.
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

  const std::vector<const Target*> targets = TargetsOfTypes(*config, {"TCP"});

  auto labels_for = [](const Target& target, const std::string& target_ip) {
    return Labels{{"name", target.Name},
                  {"target", target.Host},
                  {"target_ip", target_ip},
                  {"source_ip", target.SourceIp},
                  {"port", target.Port}};
  };
  // Every port test at once, on the probing engine's loop.
  auto engine = ProbeEngine::ForThisNamespace();
  FamilyPipeline<Result<Duration>> pipeline;
  pipeline.logger = logger_.get();
  pipeline.resolver = resolver_.get();
  pipeline.resolve_timeout = kResolveTimeout;
  pipeline.probe = [&](const Target& target, const std::string& ip, auto done) {
    engine->Post([engine, request = PortTestRequest{ip, target.Port, target.SourceIp}, done] {
      engine->Ports().Start(request, [done](Result<Duration> r) {
        done(std::make_shared<const Result<Duration>>(std::move(r)));
      });
    });
  };
  pipeline.write = [&](const Target& target, const std::string& ip,
                       const Result<Duration>& result) {
    auto labels = labels_for(target, ip);
    if (result) {
      setMetricWithLabels("connection_status", labels, 1);
      setMetricWithLabels("connection_seconds", labels, DurationSeconds(*result));
    } else {
      // Why, in configuration order with the rest of the walk's lines.
      logger_->Debug("Port test failed",
                     {{"target", target.Name}, {"ip", ip}, {"error", result.error().message}});
      setMetricWithLabels("connection_status", labels, 0);
    }
  };
  pipeline.write_unresolved = [&](const Target& target) {
    setMetricWithLabels("connection_status", labels_for(target, "unknown"), 0);
  };
  pipeline.Run(targets);

  setMetricWithLabels("targets", nullptr, static_cast<double>(targets.size()));
}

}  // namespace reachmeter
