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

HistogramValue HistogramOf(const RoundTripHistogram& h) {
  using H = RoundTripHistogram;
  HistogramValue v;
  v.count = h.count();
  v.sum = h.sum_seconds();
  uint64_t cumulative = 0;
  for (int k = 0; k < H::kClassicBuckets; ++k) {
    cumulative += h.classic(k);
    v.buckets.emplace_back(H::ClassicBound(k), cumulative);
  }
  NativeHistogram& n = v.native.emplace();
  n.schema = H::kSchema;
  n.zero_threshold = H::kZeroThreshold;
  n.zero_count = h.zero_count();
  // Spans of populated buckets; a gap of one or two empty buckets costs less
  // inside a span than a new span does.
  int64_t previous = 0;
  int last_end = 0;  // one past the last span's last index
  for (int i = H::kMinIndex; i <= H::kMaxIndex;) {
    if (h.native(i) == 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end <= H::kMaxIndex) {
      if (h.native(end) != 0) {
        ++end;
        continue;
      }
      int gap = end;
      while (gap <= H::kMaxIndex && gap < end + 3 && h.native(gap) == 0) ++gap;
      if (gap > H::kMaxIndex || gap == end + 3) break;
      end = gap;  // a short gap: the span goes on across it
    }
    n.positive_spans.push_back(
        {n.positive_spans.empty() ? i : i - last_end, static_cast<uint32_t>(end - i)});
    for (int j = i; j < end; ++j) {
      const auto count = static_cast<int64_t>(h.native(j));
      n.positive_deltas.push_back(count - previous);
      previous = count;
    }
    last_end = end;
    i = end;
  }
  return v;
}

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

  // Only continuous pinging sets these.
  sent_desc_ = std::make_shared<const Desc>(
      Desc{"ping_sent_total", "Echo requests sent", labels, prometheus::MetricType::Counter});
  answered_desc_ = std::make_shared<const Desc>(Desc{"ping_answered_total",
                                                     "Echo requests answered by the target",
                                                     labels, prometheus::MetricType::Counter});
  round_trip_desc_ = std::make_shared<const Desc>(
      Desc{"ping_round_trip_seconds", "Round trip of answered echo requests in seconds", labels,
           prometheus::MetricType::Histogram});
}

void PingMetrics::Describe(const DescSink& sink) const {
  baseMetrics::Describe(sink);
  sink(sent_desc_);
  sink(answered_desc_);
  sink(round_trip_desc_);
}

void PingMetrics::CollectMetrics(const MetricSink& sink) const {
  baseMetrics::Collect(sink);
  std::shared_ptr<ContinuousPinger> pinger;
  {
    std::lock_guard lock(continuous_mu_);
    if (continuous_) pinger = pinger_;
  }
  if (!pinger) return;
  for (const auto& r : pinger->Read(transport_->Now())) {
    std::vector<std::string> values = {r.address.name, r.address.host, r.address.ip};
    sink(ConstMetric{sent_desc_, static_cast<double>(r.sent), values, nullptr});
    sink(ConstMetric{answered_desc_, static_cast<double>(r.answered), values, nullptr});
    sink(ConstMetric{round_trip_desc_, 0, std::move(values),
                     std::make_shared<const HistogramValue>(HistogramOf(r.round_trips))});
  }
}

void PingMetrics::PlanContinuous(const NetworkConfig* config) {
  const bool on = config != nullptr && config->ICMP.Continuous;
  std::shared_ptr<ContinuousPinger> pinger;
  {
    std::lock_guard lock(continuous_mu_);
    if (!on && !pinger_) return;
    if (transport_ == nullptr) {
      auto engine = ProbeEngine::ForThisNamespace();
      transport_ = engine.get();
      post_ = [engine](std::function<void()> task) { engine->Post(std::move(task)); };
    }
    if (!pinger_) pinger_ = std::make_shared<ContinuousPinger>(*transport_);
    pinger = pinger_;
  }
  if (!on) {
    {
      std::lock_guard lock(continuous_mu_);
      continuous_ = false;
      unresolved_.clear();
    }
    post_([pinger] { pinger->Plan({}, std::chrono::seconds(1)); });
    return;
  }

  const std::vector<const Target*> targets = TargetsOfTypes(*config, {"ICMP", "ICMP+MTR"});
  std::vector<std::string> hosts;
  hosts.reserve(targets.size());
  for (const Target* t : targets) hosts.push_back(t->Host);
  const auto addrs = DestAddrsMany(hosts, *resolver_, kResolveTimeout);
  std::vector<ContinuousAddress> plan;
  std::vector<std::pair<std::string, std::string>> unresolved;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!addrs[i] || addrs[i]->empty()) {
      SlogValue err;  // the logger's null value when the list was merely empty
      if (!addrs[i]) err = SlogValue(addrs[i].error());
      logger_->Warn("Failed to resolve target", {{"host", targets[i]->Host}, {"error", err}});
      unresolved.emplace_back(targets[i]->Name, targets[i]->Host);
      continue;
    }
    for (const auto& ip : *addrs[i]) plan.push_back({targets[i]->Name, targets[i]->Host, ip});
  }
  {
    std::lock_guard lock(continuous_mu_);
    continuous_ = true;
    unresolved_ = std::move(unresolved);
  }
  post_([pinger, plan = std::move(plan), interval = config->ICMP.Interval]() mutable {
    pinger->Plan(std::move(plan), interval);
  });
}

void PingMetrics::WriteResult(const Target& target, const std::string& ip,
                              const Result<PingResult>& outcome, int64_t count) {
  const Labels labels{{"name", target.Name}, {"target", target.Host}, {"target_ip", ip}};
  if (!outcome) {
    // Why, in configuration order with the rest of the walk's lines.
    logger_->Debug("Ping failed",
                   {{"target", target.Name}, {"ip", ip}, {"error", outcome.error().message}});
  }
  const PingResult result = outcome ? *outcome : PingResultOf(target.Host, ip, count, {});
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

void PingMetrics::WriteUnresolved(const std::string& name, const std::string& host) {
  setMetricWithLabels("status", Labels{{"name", name}, {"target", host}, {"target_ip", "unknown"}},
                      0);
}

void PingMetrics::Collect(const NetworkConfig* config) {
  if (config == nullptr) {
    logger_->Warn("ICMP config is nil");
    return;
  }
  setMetricWithLabels("up", nullptr, 1);

  const std::vector<const Target*> targets = TargetsOfTypes(*config, {"ICMP", "ICMP+MTR"});

  if (config->ICMP.Continuous) {
    // The background pings' latest state: nothing waits for a probe.
    std::shared_ptr<ContinuousPinger> pinger;
    std::vector<std::pair<std::string, std::string>> unresolved;
    {
      std::lock_guard lock(continuous_mu_);
      if (continuous_) pinger = pinger_;
      unresolved = unresolved_;
    }
    if (pinger) {
      for (const auto& r : pinger->Read(transport_->Now())) {
        if (!r.window) continue;  // no echo of the window has come back yet
        Target target;
        target.Name = r.address.name;
        target.Host = r.address.host;
        Result<PingResult> outcome = *r.window;
        if (!r.window->Success) {
          outcome = std::unexpected(r.last_failure.value_or(Error("no answer")));
        }
        WriteResult(target, r.address.ip, outcome, r.window->SntSummary);
      }
    }
    for (const auto& [name, host] : unresolved) WriteUnresolved(name, host);
    setMetricWithLabels("targets", nullptr, static_cast<double>(targets.size()));
    return;
  }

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
    WriteResult(target, ip, outcome, kEchoCount);
  };
  pipeline.write_unresolved = [this](const Target& target) {
    WriteUnresolved(target.Name, target.Host);
  };
  pipeline.Run(targets);

  setMetricWithLabels("targets", nullptr, static_cast<double>(targets.size()));
}

}  // namespace reachmeter
