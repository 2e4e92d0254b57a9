#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel.h"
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

void PingMetrics::Collect(const NetworkConfig* config) {
  if (config == nullptr) {
    logger_->Warn("ICMP config is nil");
    return;
  }
  setMetricWithLabels("up", nullptr, 1);

  std::vector<const Target*> targets;
  for (const auto& target : config->Targets) {
    if (target.Type == "ICMP" || target.Type == "ICMP+MTR") targets.push_back(&target);
  }

  // Resolve every target side by side.
  std::vector<Result<std::vector<std::string>>> addrs(targets.size());
  ParallelFor(targets.size(), kFamilyMaxInFlight, [&](size_t i) {
    addrs[i] = DestAddrs(targets[i]->Host, *resolver_, kResolveTimeout);
  });

  // Decide, in configuration order, which addresses the cache answers and
  // which need a run, logging as a walk one address at a time would. A key
  // met again later in the same scrape takes that run's result, as the
  // entry just stored would give it.
  struct Address {
    const Target* target;
    std::string ip;
    size_t run;  // index into `runs`
  };
  struct Run {
    const Target* target;
    std::string ip;
    std::string key;
    std::shared_ptr<const PingResult> result;
  };
  std::vector<Address> addresses;
  std::vector<Run> runs;
  std::map<std::string, size_t> run_of_key;
  std::vector<bool> resolved(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = *targets[i];
    if (!addrs[i] || addrs[i]->empty()) {
      SlogValue err;
      if (!addrs[i]) err = SlogValue(addrs[i].error());
      logger_->Warn("Failed to resolve target", {{"host", target.Host}, {"error", err}});
      continue;
    }
    resolved[i] = true;
    for (const auto& ip : *addrs[i]) {
      std::string key = target.Name + "_" + ip;
      auto planned = run_of_key.find(key);
      if (planned != run_of_key.end()) {
        logger_->Debug("Using cached PING result", {{"target", target.Name}, {"ip", ip}});
        addresses.push_back({&target, ip, planned->second});
        continue;
      }
      auto cached = getCachedResult(key);
      if (cached) {
        logger_->Debug("Using cached PING result", {{"target", target.Name}, {"ip", ip}});
      } else {
        logger_->Debug("Executing PING", {{"target", target.Name}, {"ip", ip}});
        run_of_key[key] = runs.size();
      }
      addresses.push_back({&target, ip, runs.size()});
      runs.push_back({&target, ip, std::move(key), std::move(cached)});
    }
  }

  // Ping every address that needs it, side by side.
  std::vector<size_t> pending;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].result) pending.push_back(i);
  }
  ParallelFor(pending.size(), kFamilyMaxInFlight, [&](size_t i) {
    Run& run = runs[pending[i]];
    auto result = std::make_shared<const PingResult>(
        ping_(run.target->Host, run.ip, kEchoTimeout, kEchoCount));
    setCachedResult(run.key, result);
    run.result = std::move(result);
  });

  // Write the store in configuration order.
  size_t next = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = *targets[i];
    if (!resolved[i]) {
      setMetricWithLabels(
          "status",
          Labels{{"name", target.Name}, {"target", target.Host}, {"target_ip", "unknown"}}, 0);
      continue;
    }
    for (; next < addresses.size() && addresses[next].target == &target; ++next) {
      const PingResult& result = *runs[addresses[next].run].result;
      const std::string& ip = addresses[next].ip;
      const Labels labels{{"name", target.Name}, {"target", target.Host}, {"target_ip", ip}};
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
    }
  }
  setMetricWithLabels("targets", nullptr, static_cast<double>(targets.size()));
}

}  // namespace reachmeter
