/*
 * Traces each target's route and turns the traces into gauges, counters and status board entries.
 * Collect runs a scrape: it either publishes what background traces last found, or builds a
 * pipeline that resolves targets, takes a cached trace or starts a new one, and writes the outcome
 * through WriteTrace. Background traces are set up by PlanContinuous and store their findings in
 * one TraceState per address. Trace completions write that state while scrapes read it, so access
 * goes through its mutex. CollectMetrics adds the counters that accumulate across background
 * traces.
 */
#include "metrics/mtr_metrics.h"

#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics/family_pipeline.h"
#include "probe/probe_engine.h"
#include "probe/resolver.h"

namespace reachmeter {

namespace {

// Whether a trace took another path than the one before: another number of
// hops, or another router at a TTL where both traces had an answer.
bool PathChanged(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  // Has to come before the loop, which indexes both vectors by the size of one. A route of 8 hops
  // followed by one of 9 is a change whatever the addresses.
  if (before.size() != now.size()) return true;
  for (size_t i = 0; i < now.size(); ++i) {
    // A silent hop proves nothing about the route: {a, unknown, c} after {a, b, c} is no change,
    // while {a, d, c} after {a, b, c} is one.
    if (before[i] == "unknown" || now[i] == "unknown") continue;
    if (before[i] != now[i]) return true;
  }
  return false;
}

}  // namespace

// What the background traces of one address have seen.
struct MTRMetrics::TraceState {
  // Guards the fields below: a trace's completion writes them while Collect and CollectMetrics may
  // be reading.
  mutable std::mutex mu;
  // Empty until the first trace completes; readers skip the address until then.
  std::optional<MtrResult> last;
  std::vector<std::string> path;  // the last trace's hop addresses, by TTL
  // Compares neighbouring traces, so it can first rise with the second one.
  uint64_t path_changes = 0;
  // Probes sent and answered per hop (TTL, then the address that answered).
  std::map<std::pair<int64_t, std::string>, std::pair<uint64_t, uint64_t>> hops;
};

// Traces on the schedule, with the section's settings of the last plan. A
// trace may wait for its routers' ICMP budgets up to its interval, not just
// the few seconds a scrape can give it.
class MTRMetrics::TraceProbes {
 public:
  // The callback handed to probes_ starts one trace for a key. It reads settings_ at that moment,
  // so traces started after a Configure run with the new values. The completion captures the
  // state's shared pointer and copies of board and key, not this object, so it can still finish
  // after the probes are gone.
  TraceProbes(EchoTransport& transport, std::shared_ptr<StatusBoard> board)
      : probes_(transport, [this, &transport, board](const TraceKey& key,
                                                     const std::shared_ptr<TraceState>& state) {
          RunMTR(
              transport, key.ip, settings_.Timeout, settings_.MaxHops, settings_.Count,
              [state, board, key](MtrResult r) {
                // Done before the lock is taken, so state->mu is not held during the board's work,
                // and before r is moved from below.
                if (board) {
                  board->SetTrace(
                      TraceStatusOf(key.name, "", key.ip, r, std::chrono::system_clock::now()));
                }
                std::vector<std::string> path;
                for (const IcmpHop& hop : r.Hops) path.push_back(hop.AddressTo);
                std::lock_guard lock(state->mu);
                // Must run before path is replaced, or the trace would be compared with itself.
                // The first trace has no predecessor and counts as no change.
                if (state->last && PathChanged(state->path, path)) ++state->path_changes;
                for (const IcmpHop& hop : r.Hops) {
                  // A new TTL and address pair starts at zero for both counts. Old pairs stay when
                  // the route moves, so their counters don't fall. A hop with 3 probes sent and 1
                  // failed adds 3 to sent and 2 to answered.
                  auto& [sent, answered] = state->hops[{hop.TTL, hop.AddressTo}];
                  sent += static_cast<uint64_t>(hop.Snt);
                  answered += static_cast<uint64_t>(hop.Snt - hop.SntFail);
                }
                state->path = std::move(path);
                // Moved last, because the loops above still read r.Hops.
                state->last = std::move(r);
              },
              settings_.Interval);
        }) {}

  // On the transport's thread, before the plan.
  void Configure(const MTRConfig& settings) { settings_ = settings; }
  void Plan(std::vector<TraceKey> keys, Duration interval) {
    probes_.Plan(std::move(keys), interval);
  }
  auto States() const { return probes_.States(); }

 private:
  // Default values until the first Configure.
  MTRConfig settings_;
  // Last: its schedule stops before the settings it reads go away.
  ContinuousProbes<TraceKey, TraceState> probes_;
};

MTRMetrics::MTRMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context)
    : MTRMetrics(std::move(logger), std::move(context), Options{}) {}

// The factory given to continuous_ reads board_ through this; board_ and engine_ belong to the
// base class, which is constructed before the members here.
MTRMetrics::MTRMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context,
                       Options options)
    : ProbeFamily("mtr", std::move(logger), context),
      runner_(std::move(options.run)),
      continuous_([this](EchoTransport& transport) {
        return std::make_shared<TraceProbes>(transport, board_);
      }, engine_, options.transport, std::move(options.post)) {
  if (options.cache_clock) cache_.SetClock(std::move(options.cache_clock));
  // Names, help texts and labels are what dashboards and alert rules already
  // query: the wording ("Send Package", "Exporter state" for the family's up)
  // stays as it is, and so do the "type" values below.
  const std::vector<std::string> labels = {"name", "target", "ttl", "path"};
  // WriteTrace and Collect set these metrics by the same short names and label names, so a rename
  // has to be made in both places.
  addMetric("rtt_seconds", "Round Trip Time in seconds", {"name", "target", "ttl", "path", "type"});
  addMetric("rtt_snt_count", "Round Trip Send Package Total", labels);
  addMetric("rtt_snt_fail_count", "Round Trip Send Package Fail Total", labels);
  addMetric("rtt_snt_seconds", "Round Trip Send Package Time Total", labels);
  addMetric("hops", "Number of route hops", {"name", "target"});
  addMetric("targets", "Number of active targets", {});
  addMetric("up", "Exporter state", {});

  // Only continuous traces set these.
  changes_desc_ =
      addContinuousDesc({"mtr_path_changes_total", "Traces whose hops differ from the trace before",
                         {"name", "target"}, prometheus::MetricType::Counter});
  hop_sent_desc_ = addContinuousDesc(
      {"mtr_hop_sent_total", "Probes sent per hop", labels, prometheus::MetricType::Counter});
  hop_answered_desc_ = addContinuousDesc({"mtr_hop_answered_total", "Probes answered per hop",
                                          labels, prometheus::MetricType::Counter});
}

// Emits the gauges first, then the background counters if background tracing is active. The sink
// is called with the state's lock held, so it must not wait for a trace of that address to
// complete.
void MTRMetrics::CollectMetrics(const MetricSink& sink) const {
  baseMetrics::Collect(sink);
  auto probes = continuous_.Active();
  if (!probes) return;
  for (const auto& [key, state] : probes->States()) {
    std::lock_guard lock(state->mu);
    // An address shows no counters before its first trace; from then on the change counter is
    // present, starting at 0.
    if (!state->last) continue;
    sink(ConstMetric{changes_desc_, static_cast<double>(state->path_changes), {key.name, key.ip}});
    for (const auto& [hop, counts] : state->hops) {
      // Same order as the labels the descriptors were declared with: name, target, ttl, path. The
      // second sink call may take the vector over, the first needs a copy.
      std::vector<std::string> values = {key.name, key.ip, std::to_string(hop.first), hop.second};
      sink(ConstMetric{hop_sent_desc_, static_cast<double>(counts.first), values});
      sink(ConstMetric{hop_answered_desc_, static_cast<double>(counts.second), std::move(values)});
    }
  }
}

// An empty lookup while background tracing is off. The type list has to match the one in
// PlanContinuous, which looks these targets up in the resolved hosts.
ContinuousLookup MTRMetrics::ContinuousTargets(const NetworkConfig* config) const {
  if (config == nullptr || !config->MTR.Continuous) return {};
  return {TargetsOfTypes(*config, {"MTR", "ICMP+MTR"}), kResolveTimeout};
}

void MTRMetrics::PlanContinuous(const NetworkConfig* config, const ResolvedHosts& resolved) {
  if (config == nullptr || !config->MTR.Continuous) {
    continuous_.Stop();
    return;
  }
  // Filled by ResolveTargets with the targets that got no address; they go to the board and then
  // on to continuous_.
  std::vector<Target> unresolved;
  std::vector<TraceKey> plan;
  for (const auto& [target, ip] : ResolveTargets(TargetsOfTypes(*config, {"MTR", "ICMP+MTR"}),
                                                 resolved, *logger_, unresolved)) {
    plan.push_back({target->Name, ip});
  }
  if (board_) {
    for (const Target& t : unresolved) {
      board_->Set(StatusFamily::kMtr,
                  UnresolvedStatusRow(t.Name, t.Host, "", std::chrono::system_clock::now()));
    }
  }
  // The settings are captured by value, since the callback runs on the transport's thread and must
  // not depend on config still being there. Unresolved is moved here, after the board loop has
  // read it.
  continuous_.Plan(std::move(plan), config->MTR.Interval, std::move(unresolved),
                   [settings = config->MTR](TraceProbes& probes) { probes.Configure(settings); });
}

// Writes one trace as gauges: the hop count, then the timings of each hop, then the sent, failed
// and time totals from the hop summaries. Both the background and the pipeline path of Collect end
// here.
void MTRMetrics::WriteTrace(const std::string& name, const MtrResult& result) {
  setMetricWithLabels("hops", Labels{{"name", name}, {"target", result.DestAddr}},
                      static_cast<double>(result.Hops.size()));

  for (const IcmpHop& hop : result.Hops) {
    // Ten values per hop, so a trace of 12 hops makes 120 rtt_seconds writes. Loss shares the
    // metric but is no duration, so it is passed on unconverted.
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
    Labels labels{{"name", name},
                  {"target", result.DestAddr},
                  {"ttl", std::to_string(hop.TTL)},
                  {"path", hop.AddressTo}};
    for (const auto& [type, value] : values) {
      // One label map serves all ten writes; just its type entry is replaced.
      labels["type"] = type;
      setMetricWithLabels("rtt_seconds", labels, value);
    }
  }

  // The TTL is what precedes the first underscore: "7_unknown" gives "7". A key without one would
  // be used whole.
  for (const auto& [summary_key, summary] : result.HopSummaryMap) {
    // Keys are "<ttl>_<address>".
    const Labels labels{{"name", name},
                        {"target", result.DestAddr},
                        {"ttl", summary_key.substr(0, summary_key.find('_'))},
                        {"path", summary->AddressTo}};
    setMetricWithLabels("rtt_snt_count", labels, static_cast<double>(summary->Snt));
    setMetricWithLabels("rtt_snt_fail_count", labels, static_cast<double>(summary->SntFail));
    setMetricWithLabels("rtt_snt_seconds", labels, DurationSeconds(summary->SntTime));
  }
}

// Calls done before returning when config is null or tracing is continuous; otherwise the pipeline
// gets done and finishes the scrape.
void MTRMetrics::Collect(const NetworkConfig* config, std::function<void()> done) {
  if (config == nullptr) {
    logger_->Warn("MTR config is nil");
    return done();
  }
  setMetricWithLabels("up", nullptr, 1);

  std::vector<const Target*> targets = TargetsOfTypes(*config, {"MTR", "ICMP+MTR"});
  // Taken now because targets is moved into the pipeline at the end.
  const auto count = static_cast<double>(targets.size());

  if (config->MTR.Continuous) {
    // The background traces' latest: nothing waits for a trace.
    if (auto probes = continuous_.Active()) {
      for (const auto& [key, state] : probes->States()) {
        std::optional<MtrResult> last;
        {
          // Copies the result under the lock and writes it after release, so a completing trace
          // isn't held up by the metric writes.
          std::lock_guard lock(state->mu);
          last = state->last;
        }
        if (last) WriteTrace(key.name, *last);
      }
    }
    setMetricWithLabels("targets", nullptr, count);
    return done();
  }

  auto pipeline = NewPipeline<MtrResult>(kResolveTimeout, StatusFamily::kMtr);
  // The cache belongs to the family, not the pipeline, so results outlast one scrape: a trace 20 s
  // old is reused, one 40 s old is not, as the window is 30 s.
  pipeline->cache = &cache_;
  pipeline->cached_message = "Using cached MTR result";
  pipeline->executing_message = "Executing MTR";
  // Unless a runner was handed in, every trace starts on the engine's loop
  // in one task.
  Runner run = runner_;
  if (!run) {
    pipeline->post_probes = PostOnEngine();
    run = [engine = engine_](const std::string& address, Duration timeout, int64_t max_hops,
                             int64_t probes, std::function<void(MtrResult)> finished) {
      RunMTR(*engine, address, timeout, max_hops, probes, std::move(finished));
    };
  }
  pipeline->probe = [board = board_, run = std::move(run), mtr = config->MTR](
                        const Target& target, const std::string& ip, auto finished) {
    // The completion may run later and on another thread, so it keeps its own copies of name, host
    // and address instead of the references it was given.
    run(ip, mtr.Timeout, mtr.MaxHops, mtr.Count,
        [board, name = target.Name, host = target.Host, ip,
         finished = std::move(finished)](MtrResult r) {
          // The board entry is made first: r is moved into the shared result afterwards, and the
          // scrape can't complete before finished is called.
          if (board) {
            board->SetTrace(TraceStatusOf(name, host, ip, r, std::chrono::system_clock::now()));
          }
          finished(std::make_shared<const MtrResult>(std::move(r)));
        });
  };
  pipeline->write = [this](const Target& target, const std::string&, const MtrResult& result) {
    WriteTrace(target.Name, result);
  };
  pipeline->Run(std::move(targets), CountTargetsThen(count, std::move(done)));
}

}  // namespace reachmeter
