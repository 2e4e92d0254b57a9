#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics/families.h"
#include "probe/resolver.h"

namespace reachmeter {

namespace {

constexpr Duration kResolveTimeout = std::chrono::seconds(5);

MtrResult RunTrace(const std::string& address, Duration timeout, int64_t max_hops, int64_t count) {
  return RunMTR(address, timeout, max_hops, count);
}

}  // namespace

MTRMetrics::MTRMetrics(std::shared_ptr<const StructuredLogger> logger,
                       std::shared_ptr<Resolver> resolver)
    : baseMetrics("mtr"),
      logger_(std::move(logger)),
      resolver_(std::move(resolver)),
      clock_([] { return std::chrono::steady_clock::now(); }),
      runner_(RunTrace) {
  const std::vector<std::string> labels = {"name", "target", "ttl", "path"};
  addMetric("rtt_seconds", "Round Trip Time in seconds", {"name", "target", "ttl", "path", "type"});
  addMetric("rtt_snt_count", "Round Trip Send Package Total", labels);
  addMetric("rtt_snt_fail_count", "Round Trip Send Package Fail Total", labels);
  addMetric("rtt_snt_seconds", "Round Trip Send Package Time Total", labels);
  addMetric("hops", "Number of route hops", {"name", "target"});
  addMetric("targets", "Number of active targets", {});
  addMetric("up", "Exporter state", {});
}

std::shared_ptr<const MtrResult> MTRMetrics::getCachedResult(const std::string& key) const {
  std::shared_lock lock(cacheMux_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  if (clock_() - it->second.timestamp < cacheTTL_) return it->second.result;
  return nullptr;
}

void MTRMetrics::setCachedResult(const std::string& key, std::shared_ptr<const MtrResult> result) {
  const auto now = clock_();
  std::unique_lock lock(cacheMux_);
  cache_[key] = MTRCacheEntry{std::move(result), now};
}

void MTRMetrics::Collect(const NetworkConfig* config) {
  if (config == nullptr) {
    logger_->Warn("MTR config is nil");
    return;
  }
  setMetricWithLabels("up", nullptr, 1);

  int64_t targets = 0;
  for (const Target& target : config->Targets) {
    if (target.Type != "MTR" && target.Type != "ICMP+MTR") continue;

    auto addrs = DestAddrs(target.Host, *resolver_, kResolveTimeout);
    ++targets;
    if (!addrs || addrs->empty()) {
      logger_->Warn("Failed to resolve target",
                    {{"host", target.Host},
                     {"error", addrs ? SlogValue(nullptr) : SlogValue(addrs.error())}});
      continue;
    }

    for (const std::string& address : *addrs) {
      const std::string key = target.Name + "_" + address;
      std::shared_ptr<const MtrResult> result = getCachedResult(key);
      if (result) {
        logger_->Debug("Using cached MTR result", {{"target", target.Name}, {"ip", address}});
      } else {
        logger_->Debug("Executing MTR", {{"target", target.Name}, {"ip", address}});
        result = std::make_shared<const MtrResult>(
            runner_(address, config->MTR.Timeout, config->MTR.MaxHops, config->MTR.Count));
        setCachedResult(key, result);
      }

      setMetricWithLabels("hops", Labels{{"name", target.Name}, {"target", result->DestAddr}},
                          static_cast<double>(result->Hops.size()));

      for (const IcmpHop& hop : result->Hops) {
        const std::pair<const char*, double> values[] = {
            {"last", DurationSeconds(hop.LastTime)},
            {"sum", DurationSeconds(hop.SumTime)},
            {"best", DurationSeconds(hop.BestTime)},
            {"mean", DurationSeconds(hop.AvgTime)},
            {"worst", DurationSeconds(hop.WorstTime)},
            {"sd", DurationSeconds(hop.SquaredDeviationTime)},
            {"usd", DurationSeconds(hop.UncorrectedSDTime)},
            {"csd", DurationSeconds(hop.CorrectedSDTime)},
            {"range", DurationSeconds(hop.RangeTime)},
            {"loss", hop.Loss},
        };
        Labels labels{{"name", target.Name},
                      {"target", result->DestAddr},
                      {"ttl", std::to_string(hop.TTL)},
                      {"path", hop.AddressTo}};
        for (const auto& [type, value] : values) {
          labels["type"] = type;
          setMetricWithLabels("rtt_seconds", labels, value);
        }
      }

      for (const auto& [summary_key, summary] : result->HopSummaryMap) {
        // Keys are "<ttl>_<address>".
        const Labels labels{{"name", target.Name},
                            {"target", result->DestAddr},
                            {"ttl", summary_key.substr(0, summary_key.find('_'))},
                            {"path", summary->AddressTo}};
        setMetricWithLabels("rtt_snt_count", labels, static_cast<double>(summary->Snt));
        setMetricWithLabels("rtt_snt_fail_count", labels, static_cast<double>(summary->SntFail));
        setMetricWithLabels("rtt_snt_seconds", labels, DurationSeconds(summary->SntTime));
      }
    }
  }
  setMetricWithLabels("targets", nullptr, static_cast<double>(targets));
}

}  // namespace reachmeter
