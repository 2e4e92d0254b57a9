#include "metrics/ping_metrics.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics/family_pipeline.h"
#include "probe/probe_engine.h"

namespace reachmeter {

namespace {
constexpr auto kResolveTimeout = std::chrono::seconds(3);
constexpr auto kEchoTimeout = std::chrono::seconds(3);
constexpr int64_t kEchoCount = 3;
}  // namespace

PingMetrics::PingMetrics(std::shared_ptr<const StructuredLogger> logger,
                         std::shared_ptr<Resolver> resolver)
    : baseMetrics("ping"),
      logger_(std::move(logger)),
      resolver_(std::move(resolver)),
      ping_([](const std::string& host, const std::string& address, Duration timeout, int64_t count,
               std::function<void(Result<PingResult>)> done) {
        auto engine = ProbeEngine::ForThisNamespace();
        engine->Post([engine, host, address, timeout, count, done = std::move(done)]() mutable {
          Ping(*engine, host, address, timeout, count, std::move(done));
        });
      }) {
  // Names, help texts ("Exporter state" for the family's up) and labels,
  // "type" values included, are what dashboards and alert rules already
  // query: they stay as they are.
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

void PingMetrics::Collect(const NetworkConfig* config) {
  if (config == nullptr) {
    logger_->Warn("ICMP config is nil");
    return;
  }
  setMetricWithLabels("up", nullptr, 1);

  const std::vector<const Target*> targets = TargetsOfTypes(*config, {"ICMP", "ICMP+MTR"});

  FamilyPipeline<Result<PingResult>> pipeline;
  pipeline.logger = logger_.get();
  pipeline.resolver = resolver_.get();
  pipeline.resolve_timeout = kResolveTimeout;
  pipeline.cache = &cache_;
  pipeline.cached_message = "Using cached PING result";
  pipeline.executing_message = "Executing PING";
  pipeline.probe = [this](const Target& target, const std::string& ip, auto done) {
    ping_(target.Host, ip, kEchoTimeout, kEchoCount,
          [done = std::move(done)](Result<PingResult> r) {
            done(std::make_shared<const Result<PingResult>>(std::move(r)));
          });
  };
  pipeline.write = [this](const Target& target, const std::string& ip,
                          const Result<PingResult>& outcome) {
    const Labels labels{{"name", target.Name}, {"target", target.Host}, {"target_ip", ip}};
    if (!outcome) {
      // Why, in configuration order with the rest of the walk's lines.
      logger_->Debug("Ping failed",
                     {{"target", target.Name}, {"ip", ip}, {"error", outcome.error().message}});
    }
    const PingResult result =
        outcome ? *outcome : PingResultOf(target.Host, ip, kEchoCount, {});
    if (result.Success) {
      setMetricWithLabels("status", labels, 1);
      const std::pair<const char*, Duration> rtts[] = {
          {"best", result.BestTime},           {"mean", result.AvgTime},
          {"worst", result.WorstTime},         {"sum", result.SumTime},
          {"sd", result.SquaredDeviationTime}, {"usd", result.UncorrectedSDTime},
          {"csd", result.CorrectedSDTime},     {"range", result.RangeTime},
      };
      for (const auto& [type, d] : rtts) {
        Labels with_type = labels;
        with_type["type"] = type;
        setMetricWithLabels("rtt_seconds", with_type, DurationSeconds(d));
      }
      setMetricWithLabels("loss_percent", labels, result.DropRate);
    } else {
      setMetricWithLabels("status", labels, 0);
      setMetricWithLabels("loss_percent", labels, 1);
    }
    setMetricWithLabels("rtt_snt_count", labels, static_cast<double>(result.SntSummary));
    setMetricWithLabels("rtt_snt_fail_count", labels, static_cast<double>(result.SntFailSummary));
    setMetricWithLabels("rtt_snt_seconds", labels, DurationSeconds(result.SntTimeSummary));
  };
  pipeline.write_unresolved = [this](const Target& target) {
    setMetricWithLabels(
        "status", Labels{{"name", target.Name}, {"target", target.Host}, {"target_ip", "unknown"}},
        0);
  };
  pipeline.Run(targets);

  setMetricWithLabels("targets", nullptr, static_cast<double>(targets.size()));
}

}  // namespace reachmeter
