#include "metrics/mtr_metrics.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics/family_pipeline.h"
#include "probe/resolver.h"

namespace reachmeter {

namespace {

constexpr Duration kResolveTimeout = std::chrono::seconds(5);

// A trace on the probing engine of the calling thread's network namespace.
void StartTrace(const std::string& address, Duration timeout, int64_t max_hops, int64_t count,
                std::function<void(MtrResult)> done) {
  auto engine = ProbeEngine::ForThisNamespace();
  engine->Post([engine, address, timeout, max_hops, count, done = std::move(done)]() mutable {
    RunMTR(*engine, address, timeout, max_hops, count, std::move(done));
  });
}

}  // namespace

MTRMetrics::MTRMetrics(std::shared_ptr<const StructuredLogger> logger,
                       std::shared_ptr<Resolver> resolver)
    : baseMetrics("mtr"),
      logger_(std::move(logger)),
      resolver_(std::move(resolver)),
      runner_(StartTrace) {
  // Names, help texts and labels are what dashboards and alert rules already
  // query: the wording ("Send Package", "Exporter state" for the family's up)
  // stays as it is, and so do the "type" values below.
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

  const std::vector<const Target*> targets = TargetsOfTypes(*config, {"MTR", "ICMP+MTR"});

  FamilyPipeline<MtrResult> pipeline;
  pipeline.logger = logger_.get();
  pipeline.resolver = resolver_.get();
  pipeline.resolve_timeout = kResolveTimeout;
  pipeline.cache = &cache_;
  pipeline.cached_message = "Using cached MTR result";
  pipeline.executing_message = "Executing MTR";
  pipeline.probe = [this, mtr = config->MTR](const Target&, const std::string& ip, auto done) {
    runner_(ip, mtr.Timeout, mtr.MaxHops, mtr.Count, [done = std::move(done)](MtrResult r) {
      done(std::make_shared<const MtrResult>(std::move(r)));
    });
  };
  pipeline.write = [this](const Target& target, const std::string&, const MtrResult& result) {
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
  };
  pipeline.Run(targets);

  setMetricWithLabels("targets", nullptr, static_cast<double>(targets.size()));
}

}  // namespace reachmeter
