#include <mutex>

#include "metrics/families.h"

namespace reachmeter {

namespace {
constexpr auto kResolveTimeout = std::chrono::seconds(3);
constexpr auto kEchoTimeout = std::chrono::seconds(3);
constexpr int64_t kEchoCount = 3;
}  // namespace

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

std::shared_ptr<const PingResult> PingMetrics::getCachedResult(const std::string& key) const {
  std::shared_lock lock(cacheMux_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  if (now_() - it->second.timestamp >= cacheTTL_) return nullptr;
  return it->second.result;
}

void PingMetrics::setCachedResult(const std::string& key,
                                  std::shared_ptr<const PingResult> result) {
  const auto now = now_();
  std::unique_lock lock(cacheMux_);
  cache_[key] = PingCacheEntry{std::move(result), now};
}

void PingMetrics::Collect(const NetworkConfig* config) {
  if (config == nullptr) {
    logger_->Warn("ICMP config is nil");
    return;
  }
  setMetricWithLabels("up", nullptr, 1);

  int64_t targets = 0;
  for (const auto& target : config->Targets) {
    if (target.Type != "ICMP" && target.Type != "ICMP+MTR") continue;
    ++targets;

    auto addrs = DestAddrs(target.Host, *resolver_, kResolveTimeout);
    if (!addrs || addrs->empty()) {
      SlogValue err;
      if (!addrs) err = SlogValue(addrs.error());
      logger_->Warn("Failed to resolve target", {{"host", target.Host}, {"error", err}});
      setMetricWithLabels("status",
                          Labels{{"name", target.Name}, {"target", target.Host},
                                 {"target_ip", "unknown"}},
                          0);
      continue;
    }

    for (const auto& ip : *addrs) {
      const std::string key = target.Name + "_" + ip;
      auto result = getCachedResult(key);
      if (result) {
        logger_->Debug("Using cached PING result", {{"target", target.Name}, {"ip", ip}});
      } else {
        logger_->Debug("Executing PING", {{"target", target.Name}, {"ip", ip}});
        result = std::make_shared<const PingResult>(ping_(target.Host, ip, kEchoTimeout, kEchoCount));
        setCachedResult(key, result);
      }

      const Labels labels{{"name", target.Name}, {"target", target.Host}, {"target_ip", ip}};
      if (result->Success) {
        setMetricWithLabels("status", labels, 1);
        const std::pair<const char*, Duration> rtts[] = {
            {"best", result->BestTime},
            {"mean", result->AvgTime},
            {"worst", result->WorstTime},
            {"sum", result->SumTime},
            {"sd", result->SquaredDeviationTime},
            {"usd", result->UncorrectedSDTime},
            {"csd", result->CorrectedSDTime},
            {"range", result->RangeTime},
        };
        for (const auto& [type, d] : rtts) {
          Labels with_type = labels;
          with_type["type"] = type;
          setMetricWithLabels("rtt_seconds", with_type, DurationSeconds(d));
        }
        setMetricWithLabels("loss_percent", labels, result->DropRate);
      } else {
        setMetricWithLabels("status", labels, 0);
        setMetricWithLabels("loss_percent", labels, 1);
      }
      setMetricWithLabels("rtt_snt_count", labels, static_cast<double>(result->SntSummary));
      setMetricWithLabels("rtt_snt_fail_count", labels,
                          static_cast<double>(result->SntFailSummary));
      setMetricWithLabels("rtt_snt_seconds", labels, DurationSeconds(result->SntTimeSummary));
    }
  }
  setMetricWithLabels("targets", nullptr, static_cast<double>(targets));
}

}  // namespace reachmeter
