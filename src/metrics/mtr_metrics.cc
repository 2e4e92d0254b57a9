#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel.h"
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

void MTRMetrics::Collect(const NetworkConfig* config) {
  if (config == nullptr) {
    logger_->Warn("MTR config is nil");
    return;
  }
  setMetricWithLabels("up", nullptr, 1);

  std::vector<const Target*> targets;
  for (const Target& target : config->Targets) {
    if (target.Type == "MTR" || target.Type == "ICMP+MTR") targets.push_back(&target);
  }

  // Resolve every target side by side.
  std::vector<Result<std::vector<std::string>>> addrs(targets.size());
  ParallelFor(targets.size(), kFamilyMaxInFlight, [&](size_t i) {
    addrs[i] = DestAddrs(targets[i]->Host, *resolver_, kResolveTimeout);
  });

  // Decide, in configuration order, which addresses the cache answers and
  // which need a trace, logging as a walk one address at a time would. A key
  // met again later in the same scrape takes that trace's result, as the
  // entry just stored would give it.
  struct Address {
    const Target* target;
    size_t trace;  // index into `traces`
  };
  struct Trace {
    std::string address;
    std::string key;
    std::shared_ptr<const MtrResult> result;
  };
  std::vector<Address> addresses;
  std::vector<Trace> traces;
  std::map<std::string, size_t> trace_of_key;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = *targets[i];
    if (!addrs[i] || addrs[i]->empty()) {
      logger_->Warn("Failed to resolve target",
                    {{"host", target.Host},
                     {"error", addrs[i] ? SlogValue(nullptr) : SlogValue(addrs[i].error())}});
      continue;
    }
    for (const std::string& address : *addrs[i]) {
      std::string key = target.Name + "_" + address;
      if (auto planned = trace_of_key.find(key); planned != trace_of_key.end()) {
        logger_->Debug("Using cached MTR result", {{"target", target.Name}, {"ip", address}});
        addresses.push_back({&target, planned->second});
        continue;
      }
      std::shared_ptr<const MtrResult> cached = getCachedResult(key);
      if (cached) {
        logger_->Debug("Using cached MTR result", {{"target", target.Name}, {"ip", address}});
      } else {
        logger_->Debug("Executing MTR", {{"target", target.Name}, {"ip", address}});
        trace_of_key[key] = traces.size();
      }
      addresses.push_back({&target, traces.size()});
      traces.push_back({address, std::move(key), std::move(cached)});
    }
  }

  // Each trace runs its own workers: fewer traces side by side.
  std::vector<size_t> pending;
  for (size_t i = 0; i < traces.size(); ++i) {
    if (!traces[i].result) pending.push_back(i);
  }
  ParallelFor(pending.size(), kMTRMaxTracesInFlight, [&](size_t i) {
    Trace& trace = traces[pending[i]];
    auto result = std::make_shared<const MtrResult>(
        runner_(trace.address, config->MTR.Timeout, config->MTR.MaxHops, config->MTR.Count));
    setCachedResult(trace.key, result);
    trace.result = std::move(result);
  });

  // Write the store in configuration order.
  for (const Address& entry : addresses) {
    const Target& target = *entry.target;
    const MtrResult& result = *traces[entry.trace].result;

    setMetricWithLabels("hops", Labels{{"name", target.Name}, {"target", result.DestAddr}},
                        static_cast<double>(result.Hops.size()));

    for (const IcmpHop& hop : result.Hops) {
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
                    {"target", result.DestAddr},
                    {"ttl", std::to_string(hop.TTL)},
                    {"path", hop.AddressTo}};
      for (const auto& [type, value] : values) {
        labels["type"] = type;
        setMetricWithLabels("rtt_seconds", labels, value);
      }
    }

    for (const auto& [summary_key, summary] : result.HopSummaryMap) {
      // Keys are "<ttl>_<address>".
      const Labels labels{{"name", target.Name},
                          {"target", result.DestAddr},
                          {"ttl", summary_key.substr(0, summary_key.find('_'))},
                          {"path", summary->AddressTo}};
      setMetricWithLabels("rtt_snt_count", labels, static_cast<double>(summary->Snt));
      setMetricWithLabels("rtt_snt_fail_count", labels, static_cast<double>(summary->SntFail));
      setMetricWithLabels("rtt_snt_seconds", labels, DurationSeconds(summary->SntTime));
    }
  }
  setMetricWithLabels("targets", nullptr, static_cast<double>(targets.size()));
}

}  // namespace reachmeter
