/*
 * Pings targets and publishes the outcome as gauges, counters, a histogram and status rows.
 * Collect serves a scrape either from the background pinger's current window or through a pipeline
 * that resolves, consults the cache, pings and writes; both ways meet in WriteResult, so the
 * gauges look alike. PlanContinuous starts, changes or stops the background pings, and
 * CollectMetrics and ContinuousStatus read them. The cache and the record of what was already
 * written outlive a scrape, so switching to background pings has to clear that record.
 */
#include "metrics/ping_metrics.h"

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/family_pipeline.h"
#include "probe/probe_engine.h"

namespace reachmeter {

namespace {
// Applies to series started by a scrape. The resolve time-out for pings is meant to equal the time
// one echo may take, so the two 3 s values belong together.
constexpr auto kEchoTimeout = std::chrono::seconds(3);
// Echoes per scrape series, and also the count WriteResult assumes when a series ends in an error
// and brings no numbers of its own.
constexpr int64_t kEchoCount = 3;
}  // namespace

PingMetrics::PingMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context)
    : PingMetrics(std::move(logger), std::move(context), Options{}) {}

// The transport factory needs nothing from this object, so it captures nothing. The option members
// are moved out one by one, the cache clock last, in the body.
PingMetrics::PingMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context,
                         Options options)
    : ProbeFamily("ping", std::move(logger), context),
      continuous_([](EchoTransport& transport) {
        return std::make_shared<ContinuousPinger>(transport);
      }, engine_, options.transport, std::move(options.post)),
      ping_(std::move(options.run)) {
  if (options.cache_clock) cache_.SetClock(std::move(options.cache_clock));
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
  // Looked up after addMetric has registered the names. WriteResult passes these ids to setSeries
  // instead of repeating the names for each address.
  status_ = metricId("status");
  rtt_seconds_ = metricId("rtt_seconds");
  snt_count_ = metricId("rtt_snt_count");
  snt_fail_count_ = metricId("rtt_snt_fail_count");
  snt_seconds_ = metricId("rtt_snt_seconds");
  loss_percent_ = metricId("loss_percent");

  // Only continuous pinging sets these.
  sent_desc_ = addContinuousDesc(
      {"ping_sent_total", "Echo requests sent", labels, prometheus::MetricType::Counter});
  answered_desc_ = addContinuousDesc({"ping_answered_total", "Echo requests answered by the target",
                                      labels, prometheus::MetricType::Counter});
  round_trip_desc_ =
      addContinuousDesc({"ping_round_trip_seconds",
                         "Round trip of answered echo requests in seconds", labels,
                         prometheus::MetricType::Histogram});
}

// Emits the gauges first, then two counters and a histogram per background address. All of it
// comes from one Read, so an address's sent and answered counts belong to the same reading.
void PingMetrics::CollectMetrics(const MetricSink& sink) const {
  baseMetrics::Collect(sink);
  auto pinger = continuous_.Active();
  if (!pinger) return;
  for (const auto& r : pinger->Read(continuous_.Now())) {
    // Positional, in the order of the declared labels: name, target, target_ip. The last sink call
    // takes the vector over, so it has to stay last.
    std::vector<std::string> values = {r.address.name, r.address.host, r.address.ip};
    sink(ConstMetric{sent_desc_, static_cast<double>(r.sent), values});
    sink(ConstMetric{answered_desc_, static_cast<double>(r.answered), values});
    // The histogram travels in the pointer; the plain value of 0 is just a filler.
    sink(ConstMetric{round_trip_desc_, 0, std::move(values),
                     std::make_shared<const HistogramValue>(HistogramOf(r.round_trips))});
  }
}

std::vector<StatusRow> PingMetrics::ContinuousStatus() const {
  std::vector<StatusRow> rows;
  auto pinger = continuous_.Active();
  if (!pinger) return rows;
  // Two clocks: this one places echoes in the pinger's window, the wall clock gives times to show.
  // Each is read once, so all rows refer to the same moment.
  const auto now = continuous_.Now();
  const auto wall_now = std::chrono::system_clock::now();
  auto readings = pinger->Read(now);
  auto recent = pinger->RecentEchoes(now);
  rows.reserve(readings.size());
  for (size_t i = 0; i < readings.size(); ++i) {
    const auto& r = readings[i];
    StatusRow row;
    if (r.window) {
      // PingStatusRow takes a Result. A window in which nothing succeeded is still a value here,
      // not an error, so the specific reason is filled in from the last failure below.
      Result<PingResult> outcome = *r.window;
      row = PingStatusRow(r.address.name, r.address.host, r.address.ip, outcome, wall_now);
      if (!r.window->Success && r.last_failure) row.reason = r.last_failure->message;
    } else {
      row.name = r.address.name;
      row.host = r.address.host;
      row.address = r.address.ip;
    }
    // Readings and recent echoes are matched by index but come from two separate calls, so the
    // second list may be shorter.
    if (i < recent.size()) {
      for (const auto& echo : recent[i]) {
        row.recent.push_back({echo.age, echo.round_trip});
        // Each echo overwrites the time, so the row keeps that of the last one in the list: an age
        // of 2 s gives wall_now minus 2 s. Without a window the row has no outcome to date.
        if (r.window) row.when = wall_now - std::chrono::duration_cast<
                                     std::chrono::system_clock::duration>(echo.age);
      }
    }
    row.window = ContinuousPinger::kWindow;
    rows.push_back(std::move(row));
  }
  return rows;
}

// An empty lookup while background pinging is off. The type list has to match the one in
// PlanContinuous, which looks these targets up in the resolved hosts.
ContinuousLookup PingMetrics::ContinuousTargets(const NetworkConfig* config) const {
  if (config == nullptr || !config->ICMP.Continuous) return {};
  return {TargetsOfTypes(*config, {"ICMP", "ICMP+MTR"}), kPingResolveTimeout};
}

void PingMetrics::PlanContinuous(const NetworkConfig* config, const ResolvedHosts& resolved) {
  if (config == nullptr || !config->ICMP.Continuous) {
    continuous_.Stop();
    return;
  }
  // ResolveTargets puts targets without an address here. They get a board row with an empty
  // address, and continuous_ keeps them so that Collect can report them as down.
  std::vector<Target> unresolved;
  std::vector<ContinuousAddress> plan;
  for (const auto& [target, ip] : ResolveTargets(TargetsOfTypes(*config, {"ICMP", "ICMP+MTR"}),
                                                 resolved, *logger_, unresolved)) {
    plan.push_back({target->Name, target->Host, ip});
  }
  if (board_) {
    for (const Target& t : unresolved) {
      board_->Set(StatusFamily::kPing,
                  UnresolvedStatusRow(t.Name, t.Host, "", std::chrono::system_clock::now()));
    }
  }
  continuous_.Plan(std::move(plan), config->ICMP.Interval, std::move(unresolved));
}

// Called for freshly written results and for unchanged cached ones, so a failure is logged on each
// scrape that serves it.
void PingMetrics::LogFailure(const Target& target, const std::string& ip,
                             const Result<PingResult>& outcome) const {
  if (outcome) return;
  // Why, in configuration order with the rest of the walk's lines.
  logger_->Debug("Ping failed",
                 {{"target", target.Name}, {"ip", ip}, {"error", outcome.error().message}});
}

// Count matters just for an error outcome, which carries no numbers; a successful Result brings
// its own.
void PingMetrics::WriteResult(const Target& target, const std::string& ip,
                              const Result<PingResult>& outcome, int64_t count) {
  LogFailure(target, ip, outcome);
  // Gives the substitute result a place to live, so that the reference below stays valid and a
  // real outcome needn't be copied.
  std::optional<PingResult> failed;
  if (!outcome) failed = PingResultOf(target.Host, ip, count, {});
  const PingResult& result = outcome ? *outcome : *failed;
  // In label name order: name, target, target_ip (and type).
  std::string_view values[] = {target.Name, target.Host, ip, {}};
  // Views the first three values; the fourth slot is for type and is used by the rtt_seconds
  // writes alone.
  const std::span<const std::string_view> labels(values, 3);
  // Without success there are no round trips to report, so rtt_seconds is left untouched.
  if (result.Success) {
    const std::pair<std::string_view, Duration> rtts[] = {
        {"best", result.BestTime},           {"mean", result.AvgTime},
        {"worst", result.WorstTime},         {"sum", result.SumTime},
        {"sd", result.SquaredDeviationTime}, {"usd", result.UncorrectedSDTime},
        {"csd", result.CorrectedSDTime},     {"range", result.RangeTime},
    };
    for (const auto& [type, d] : rtts) {
      // Passing the whole array includes this slot as the fourth label, so one array serves all
      // eight types.
      values[3] = type;
      const SeriesValue rtt[] = {{rtt_seconds_, DurationSeconds(d)}};
      setSeries(values, rtt);
    }
  }
  // A result without success is published as status 0 and loss 1.0, whatever its DropRate holds.
  // The sent and failed counts are written either way.
  const SeriesValue writes[] = {
      {status_, result.Success ? 1.0 : 0.0},
      {loss_percent_, result.Success ? result.DropRate : 1.0},
      {snt_count_, static_cast<double>(result.SntSummary)},
      {snt_fail_count_, static_cast<double>(result.SntFailSummary)},
      {snt_seconds_, DurationSeconds(result.SntTimeSummary)},
  };
  setSeries(labels, writes);
}

// With no address there is nothing to count or time, so status 0 under target_ip "unknown" is the
// one series written.
void PingMetrics::WriteUnresolved(const std::string& name, const std::string& host) {
  setMetricWithLabels("status", Labels{{"name", name}, {"target", host}, {"target_ip", "unknown"}},
                      0);
}

// Calls done before returning when config is null or pinging is continuous; otherwise the pipeline
// gets done and finishes the scrape.
void PingMetrics::Collect(const NetworkConfig* config, std::function<void()> done) {
  if (config == nullptr) {
    logger_->Warn("ICMP config is nil");
    return done();
  }
  setMetricWithLabels("up", nullptr, 1);

  std::vector<const Target*> targets = TargetsOfTypes(*config, {"ICMP", "ICMP+MTR"});
  // Taken now because targets is moved into the pipeline at the end.
  const auto count = static_cast<double>(targets.size());

  if (config->ICMP.Continuous) {
    // The background pings' latest state: nothing waits for a probe. What
    // scrapes wrote is overwritten here, so they write everything again.
    {
      // Otherwise, after a switch back to pinging on scrape, a cached result still young enough to
      // reuse could pass as already written and leave the background values standing. The lock is
      // for a scrape that is still using the record.
      std::lock_guard lock(written_.mu);
      written_.entries.clear();
    }
    if (auto pinger = continuous_.Active()) {
      for (const auto& r : pinger->Read(continuous_.Now())) {
        if (!r.window) continue;  // no echo of the window has come back yet
        Target target;
        target.Name = r.address.name;
        target.Host = r.address.host;
        Result<PingResult> outcome = *r.window;
        // Turns a window without success into an error, so that WriteResult logs a reason. With 4
        // echoes sent and none answered, 4 is passed along as the count.
        if (!r.window->Success) {
          outcome = std::unexpected(r.last_failure.value_or(Error("no answer")));
        }
        WriteResult(target, r.address.ip, outcome, r.window->SntSummary);
      }
    }
    // These have no address, so the pinger has no reading for them.
    for (const Target& t : continuous_.UnresolvedTargets()) WriteUnresolved(t.Name, t.Host);
    setMetricWithLabels("targets", nullptr, count);
    return done();
  }

  auto pipeline = NewPipeline<Result<PingResult>>(kPingResolveTimeout, StatusFamily::kPing);
  pipeline->cache = &cache_;
  pipeline->cached_message = "Using cached PING result";
  pipeline->executing_message = "Executing PING";
  // Unless a runner was handed in, every series starts on the engine's loop
  // in one task.
  Runner run = ping_;
  if (!run) {
    pipeline->post_probes = PostOnEngine();
    run = [engine = engine_](const std::string& host, const std::string& address,
                             Duration timeout, int64_t echoes,
                             std::function<void(Result<PingResult>)> finished) {
      Ping(*engine, host, address, timeout, echoes, std::move(finished));
    };
  }
  pipeline->probe = [this, run = std::move(run)](const Target& target, const std::string& ip,
                                                 auto finished) {
    // The completion may run later and on another thread, so it copies name, host and address. It
    // also uses board_ through this, so the family must outlive its running pings.
    run(target.Host, ip, kEchoTimeout, kEchoCount,
        [this, name = target.Name, host = target.Host, ip,
         finished = std::move(finished)](Result<PingResult> r) {
          if (board_) {
            StatusRow row = PingStatusRow(name, host, ip, r, std::chrono::system_clock::now());
            // The failure is recorded before the row is moved to the board, as it reads the row's
            // time and reason.
            if (!row.up) {
              board_->AddFailure({row.when, StatusFamily::kPing, name, ip, row.reason});
            }
            board_->Set(StatusFamily::kPing, std::move(row));
          }
          finished(std::make_shared<const Result<PingResult>>(std::move(r)));
        });
  };
  pipeline->write = [this](const Target& target, const std::string& ip,
                           const Result<PingResult>& outcome) {
    // A failed series thus counts as 3 echoes, the number it was asked to send.
    WriteResult(target, ip, outcome, kEchoCount);
  };
  // Cached results stay written from the scrape that first wrote them.
  pipeline->written = &written_;
  // Stands in for write when the gauges already hold this result: it repeats the log line and
  // leaves the metrics alone.
  pipeline->unchanged = [this](const Target& target, const std::string& ip,
                               const Result<PingResult>& outcome) {
    LogFailure(target, ip, outcome);
  };
  pipeline->write_unresolved = [this](const Target& target) {
    WriteUnresolved(target.Name, target.Host);
  };
  pipeline->Run(std::move(targets), CountTargetsThen(count, std::move(done)));
}

}  // namespace reachmeter
