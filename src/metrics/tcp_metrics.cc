/*
 * Publishes TCP port tests as metrics, in one of two modes. Without continuous probing, Collect
 * runs a pipeline that resolves the targets, tests their addresses and writes the results. With
 * it, PlanContinuous sets up background tests that record into one shared state per address, and
 * Collect and CollectMetrics only copy from those states under their mutexes. Both modes store
 * results through WriteResult and build status rows with TcpStatusRow, so their series and rows
 * have the same form.
 */
#include "metrics/tcp_metrics.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/family_pipeline.h"
#include "metrics/family_timings.h"
#include "probe/probe_engine.h"
#include "probe/tcp.h"

namespace reachmeter {

namespace {

// The address is passed apart from the target because a host can have several; callers pass
// "unknown" when it did not resolve.
Labels LabelsOf(const Target& target, const std::string& target_ip) {
  return Labels{{"name", target.Name},
                {"target", target.Host},
                {"target_ip", target_ip},
                {"source_ip", target.SourceIp},
                {"port", target.Port}};
}

// The `result` label of tcp_connections_total, by PortTestOutcome.
constexpr const char* kResults[] = {"ok", "refused", "timeout", "error"};
}  // namespace

// What the background port tests of one address have seen.
struct TCPMetrics::PortState {
  // Guards the fields below: a test's completion writes them while scrapes read them.
  mutable std::mutex mu;
  // Indexed by the numeric value of PortTestOutcome, so kResults must keep the enum's order.
  uint64_t counts[std::size(kResults)] = {};
  LatencyHistogram times;  // of the connections made
  // Empty until the first test ends, which keeps "no result yet" apart from a failure.
  std::optional<Result<Duration>> last;
  std::chrono::system_clock::time_point last_at{};
  RecentRounds recent;
};

namespace {

// One attempt either connects or does not, so the loss is 0 or 1, and only a connection has an
// elapsed time.
StatusRow TcpStatusRow(const std::string& name, const std::string& host, const std::string& ip,
                       const Result<Duration>& r, std::chrono::system_clock::time_point when) {
  StatusRow row{.name = name, .host = host, .address = ip, .when = when};
  row.up = r.has_value();
  row.loss = r ? 0.0 : 1.0;
  if (r) {
    row.elapsed = *r;
  } else {
    row.reason = r.error().message;
  }
  return row;
}

}  // namespace

TCPMetrics::TCPMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context)
    : ProbeFamily("tcp", std::move(logger), context),
      continuous_([this](EchoTransport& transport) {
        return std::make_shared<PortProbes>(
            transport, [engine = engine_, board = board_](
                           const PortKey& key, const std::shared_ptr<PortState>& state) {
              // The completion holds its own reference to the state, so a test that ends after its
              // address has left the plan still has a valid place to record.
              engine->Ports().Start(
                  PortTestRequest{key.ip, key.port, key.source_ip},
                  [state, board, key](Result<Duration> r) {
                    const auto now = std::chrono::system_clock::now();
                    // Only failures go to the board from here; the rows of background tests are
                    // read through ContinuousStatus. The board locks its own mutex, so this comes
                    // before the state's is taken and the two are not held together.
                    if (!r && board) {
                      board->AddFailure({now, StatusFamily::kTcp, key.name,
                                         key.ip + ":" + key.port, r.error().message});
                    }
                    std::lock_guard lock(state->mu);
                    ++state->counts[static_cast<size_t>(OutcomeOf(r))];
                    if (r) state->times.Observe(*r);
                    // Rounds are aged on the steady clock, which wall clock changes do not
                    // disturb, while `last_at` is wall time for display.
                    state->recent.Add(std::chrono::steady_clock::now(),
                                      r ? std::optional<Duration>(*r) : std::nullopt);
                    // Moved last, because the count, the histogram and the recent rounds above all
                    // read `r`.
                    state->last = std::move(r);
                    state->last_at = now;
                  });
            });
      }, engine_) {
  // CollectMetrics fills these by position, so its values must follow the same order, with the
  // result last.
  const std::vector<std::string> labels = {"name", "target", "target_ip", "source_ip", "port"};
  // Names and help texts ("Connection Status", "Exporter state") are what
  // dashboards and alert rules already query: they stay as they are.
  addMetric("connection_seconds", "Connection time in seconds", labels);
  addMetric("connection_status", "Connection Status", labels);
  addMetric("targets", "Number of active targets", {});
  addMetric("up", "Exporter state", {});

  // Only continuous port tests set these.
  std::vector<std::string> with_result = labels;
  with_result.push_back("result");
  connections_desc_ = addContinuousDesc({"tcp_connections_total", "Connection attempts by result",
                                         with_result, prometheus::MetricType::Counter});
  duration_desc_ =
      addContinuousDesc({"tcp_connect_duration_seconds",
                         "Time to establish a connection in seconds", labels,
                         prometheus::MetricType::Histogram});
}

void TCPMetrics::CollectMetrics(const MetricSink& sink) const {
  baseMetrics::Collect(sink);
  auto probes = continuous_.Active();
  // While background tests are off their series are left out, not reported as zero.
  if (!probes) return;
  for (const auto& [key, state] : probes->States()) {
    std::vector<std::string> values = {key.name, key.host, key.ip, key.source_ip, key.port};
    uint64_t counts[std::size(kResults)];
    HistogramValue times;
    {
      // Counts and histogram are copied under one lock so that they agree with each other. The
      // sink runs after it is released and so does not hold up a test that is ending.
      std::lock_guard lock(state->mu);
      std::copy(std::begin(state->counts), std::end(state->counts), counts);
      times = HistogramOf(state->times);
    }
    // Every result gets a series even at zero: an address with five connections and no failures
    // gives 5, 0, 0, 0.
    for (size_t i = 0; i < std::size(kResults); ++i) {
      std::vector<std::string> with_result = values;
      with_result.push_back(kResults[i]);
      sink(ConstMetric{connections_desc_, static_cast<double>(counts[i]), std::move(with_result)});
    }
    sink(ConstMetric{duration_desc_, 0, std::move(values),
                     std::make_shared<const HistogramValue>(std::move(times))});
  }
}

std::vector<StatusRow> TCPMetrics::ContinuousStatus() const {
  return continuous_.StatusRows([](const PortKey& key, const PortState& state) {
    // Before the first test ends the row carries no time, which marks it as never probed.
    if (state.last) return TcpStatusRow(key.name, key.host, key.ip, *state.last, state.last_at);
    return StatusRow{.name = key.name, .host = key.host, .address = key.ip};
  });
}

ContinuousLookup TCPMetrics::ContinuousTargets(const NetworkConfig* config) const {
  if (config == nullptr || !config->TCP.Continuous) return {};
  return {TargetsOfTypes(*config, {"TCP"}), kResolveTimeout};
}

void TCPMetrics::PlanContinuous(const NetworkConfig* config, const ResolvedHosts& resolved) {
  // A missing configuration counts as continuous probing being switched off.
  if (config == nullptr || !config->TCP.Continuous) {
    continuous_.Stop();
    return;
  }
  std::vector<Target> unresolved;
  std::vector<PortKey> plan;
  for (const auto& [target, ip] :
       ResolveTargets(TargetsOfTypes(*config, {"TCP"}), resolved, *logger_, unresolved)) {
    // One entry per address of a target: a host with two addresses gives two keys that differ only
    // in `ip`.
    plan.push_back({target->Name, target->Host, ip, target->SourceIp, target->Port});
  }
  if (board_) {
    // These rows have an empty address, so each one clears the target's earlier rows from the
    // board. The list is read here because the plan below takes it over.
    for (const Target& t : unresolved) {
      board_->Set(StatusFamily::kTcp,
                  UnresolvedStatusRow(t.Name, t.Host, "", std::chrono::system_clock::now()));
    }
  }
  continuous_.Plan(std::move(plan), config->TCP.Interval, std::move(unresolved));
}

void TCPMetrics::WriteResult(const Target& target, const std::string& ip,
                             const Result<Duration>& result) {
  const Labels labels = LabelsOf(target, ip);
  // A failed test writes no connection_seconds, since a zero there would read as an instant
  // connection.
  if (result) {
    setMetricWithLabels("connection_status", labels, 1);
    setMetricWithLabels("connection_seconds", labels, DurationSeconds(*result));
  } else {
    // Why, in configuration order with the rest of the walk's lines.
    logger_->Debug("Port test failed",
                   {{"target", target.Name}, {"ip", ip}, {"error", result.error().message}});
    setMetricWithLabels("connection_status", labels, 0);
  }
}

// Each path either calls `done` itself or hands it on to the pipeline.
void TCPMetrics::Collect(const NetworkConfig* config, std::function<void()> done) {
  if (config == nullptr) {
    logger_->Warn("TCP config is nil");
    return done();
  }
  setMetricWithLabels("up", nullptr, 1);

  std::vector<const Target*> targets = TargetsOfTypes(*config, {"TCP"});
  // Counts configured targets, not addresses, and includes those that do not resolve: a host with
  // three addresses adds 1.
  const auto count = static_cast<double>(targets.size());

  if (config->TCP.Continuous) {
    // The background port tests' latest results: nothing waits for one.
    if (auto probes = continuous_.Active()) {
      for (const auto& [key, state] : probes->States()) {
        std::optional<Result<Duration>> last;
        {
          std::lock_guard lock(state->mu);
          // Copied out so that the state is not locked while the result is logged and stored.
          last = state->last;
        }
        if (!last) continue;  // no test of the address has ended yet
        // The key carries every field that WriteResult and LabelsOf read, so a target rebuilt from
        // it gives the same labels as the configured one.
        Target target;
        target.Name = key.name;
        target.Host = key.host;
        target.SourceIp = key.source_ip;
        target.Port = key.port;
        WriteResult(target, key.ip, *last);
      }
    }
    for (const Target& t : continuous_.UnresolvedTargets()) {
      setMetricWithLabels("connection_status", LabelsOf(t, "unknown"), 0);
    }
    setMetricWithLabels("targets", nullptr, count);
    return done();
  }

  // Every port test at once, started in one task on the probing engine's loop.
  auto pipeline = NewPipeline<Result<Duration>>(kResolveTimeout, StatusFamily::kTcp);
  pipeline->post_probes = PostOnEngine();
  // The test may end after this call has returned, so its completion copies the target's fields
  // instead of keeping the reference.
  pipeline->probe = [engine = engine_, board = board_](const Target& target, const std::string& ip,
                                                       auto finished) {
    // Each outcome is also kept for the status page as its test ends.
    auto keep = [board, finished, name = target.Name, host = target.Host, ip,
                 port = target.Port](Result<Duration> r) {
      if (board) {
        const auto now = std::chrono::system_clock::now();
        if (!r) {
          board->AddFailure({now, StatusFamily::kTcp, name, ip + ":" + port, r.error().message});
        }
        board->Set(StatusFamily::kTcp, TcpStatusRow(name, host, ip, r, now));
      }
      // Moved only now, after the failure entry and the status row have read it.
      finished(std::make_shared<const Result<Duration>>(std::move(r)));
    };
    engine->Ports().Start(PortTestRequest{ip, target.Port, target.SourceIp}, keep);
  };
  pipeline->write = [this](const Target& target, const std::string& ip,
                           const Result<Duration>& result) { WriteResult(target, ip, result); };
  // A target without an address still gets a series, with status 0, so it shows as down and does
  // not vanish.
  pipeline->write_unresolved = [this](const Target& target) {
    setMetricWithLabels("connection_status", LabelsOf(target, "unknown"), 0);
  };
  pipeline->Run(std::move(targets), CountTargetsThen(count, std::move(done)));
}

}  // namespace reachmeter
