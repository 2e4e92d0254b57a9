#include "metrics/http_metrics.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/family_pipeline.h"
#include "probe/http_get.h"
#include "probe/probe_engine.h"
#include "probe/redacted_url.h"

namespace reachmeter {

// What the background GETs of one target have seen.
struct HTTPMetrics::GetState {
  mutable std::mutex mu;
  std::map<long, uint64_t> by_code;  // 0: no answer
  LatencyHistogram times;
  std::optional<std::pair<Result<HttpAnswer>, Duration>> last;
  std::chrono::system_clock::time_point last_at{};
  RecentRounds recent;
};

namespace {

// The GET's outcome as the status page shows it: the URL without its
// password, in the reason too (client errors may quote the URL).
StatusRow GetStatusRow(const std::string& name, const std::string& url,
                       const Result<HttpAnswer>& r, Duration elapsed,
                       std::chrono::system_clock::time_point when) {
  const std::string shown = RedactedURL(url);
  StatusRow row{.name = name, .host = shown, .address = shown, .when = when};
  if (!r) {
    row.loss = 1;
    row.reason = r.error().message;
    for (size_t at = 0; shown != url && (at = row.reason.find(url, at)) != std::string::npos;
         at += shown.size()) {
      row.reason.replace(at, url.size(), shown);
    }
    return row;
  }
  row.http_status = r->status;
  row.elapsed = elapsed;
  row.loss = 0;
  row.up = r->status > 0 && r->status < 400;
  if (!row.up) row.reason = fmt::format("HTTP status {}", r->status);
  return row;
}

}  // namespace

HTTPMetrics::HTTPMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context)
    : HTTPMetrics(std::move(logger), std::move(context), Options{}) {}

HTTPMetrics::HTTPMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context,
                         Options options)
    : ProbeFamily("http", std::move(logger), context),
      get_(std::move(options.get)),
      continuous_([this](EchoTransport& transport) {
        // The runner handed in, or the engine's client.
        Runner get = get_;
        if (!get) {
          get = [engine = engine_](const std::string& url, HttpGetDone done) {
            engine->Http().Get(url, HttpGetOptions{}, std::move(done));
          };
        }
        return std::make_shared<GetProbes>(
            transport,
            [get, board = board_](const GetKey& key, const std::shared_ptr<GetState>& state) {
              get(key.url, [state, board, key](Result<HttpAnswer> answer, Duration elapsed) {
                const auto now = std::chrono::system_clock::now();
                if (board) {
                  StatusRow row = GetStatusRow(key.name, key.url, answer, elapsed, now);
                  if (!row.up) {
                    board->AddFailure({now, StatusFamily::kHttpGet, key.name, row.address,
                                       row.reason});
                  }
                }
                const bool answered = answer.has_value();
                std::lock_guard lock(state->mu);
                ++state->by_code[answer ? answer->status : 0];
                state->times.Observe(elapsed);
                state->recent.Add(std::chrono::steady_clock::now(),
                                  answered ? std::optional<Duration>(elapsed) : std::nullopt);
                state->last.emplace(std::move(answer), elapsed);
                state->last_at = now;
              });
            });
      }, engine_, options.transport, std::move(options.post)) {
  // Names, help texts ("HTTP Get Drill Down time in seconds", "Exporter state")
  // and the `type` label with its one value "Total" are what dashboards and
  // alert rules already query: they stay as they are.
  addMetric("get_seconds", "HTTP Get Drill Down time in seconds", {"name", "target", "type"});
  addMetric("get_content_bytes", "HTTP Get Content Size in bytes", {"name", "target"});
  addMetric("get_status", "HTTP Get Status", {"name", "target"});
  addMetric("get_targets", "Number of active targets", {});
  addMetric("get_up", "Exporter state", {});

  // Only continuous GETs set these.
  requests_desc_ = addContinuousDesc(
      {"http_get_requests_total", "GET requests by the final answer's status code (0: none)",
       {"name", "target", "code"}, prometheus::MetricType::Counter});
  duration_desc_ = addContinuousDesc(
      {"http_get_duration_seconds",
       "Time from sending a GET to the final answer's header in seconds",
       {"name", "target"},
       prometheus::MetricType::Histogram});
}

void HTTPMetrics::CollectMetrics(const MetricSink& sink) const {
  baseMetrics::Collect(sink);
  auto probes = continuous_.Active();
  if (!probes) return;
  for (const auto& [key, state] : probes->States()) {
    // The URL is published as a label: a password in it is not.
    const std::string target = RedactedURL(key.url);
    std::map<long, uint64_t> by_code;
    HistogramValue times;
    {
      std::lock_guard lock(state->mu);
      by_code = state->by_code;
      times = HistogramOf(state->times);
    }
    for (const auto& [code, count] : by_code) {
      sink(ConstMetric{requests_desc_, static_cast<double>(count),
                       {key.name, target, std::to_string(code)}});
    }
    sink(ConstMetric{duration_desc_, 0, {key.name, target},
                     std::make_shared<const HistogramValue>(std::move(times))});
  }
}

std::vector<StatusRow> HTTPMetrics::ContinuousStatus() const {
  return continuous_.StatusRows([](const GetKey& key, const GetState& state) {
    if (state.last) {
      return GetStatusRow(key.name, key.url, state.last->first, state.last->second,
                          state.last_at);
    }
    const std::string shown = RedactedURL(key.url);
    return StatusRow{.name = key.name, .host = shown, .address = shown};
  });
}

void HTTPMetrics::PlanContinuous(const NetworkConfig* config) {
  if (config == nullptr || !config->HTTPGet.Continuous) {
    continuous_.Stop();
    return;
  }
  std::vector<GetKey> plan;
  for (const Target* t : TargetsOfTypes(*config, {"HTTPGet"})) plan.push_back({t->Name, t->Host});
  continuous_.Plan(std::move(plan), config->HTTPGet.Interval, {});
}

bool HTTPMetrics::WriteResult(const Target& target, const Result<HttpAnswer>& r,
                              Duration elapsed) {
  if (!r && logger_) {
    // Why, in configuration order with the rest of the walk's lines.
    logger_->Debug("HTTP GET failed", {{"target", target.Name}, {"error", r.error().message}});
  }
  // The URL is published as a label: a password in it is not.
  Labels labels{{"name", target.Name}, {"target", RedactedURL(target.Host)}};
  setMetricWithLabels("get_status", labels, static_cast<double>(r ? r->status : 0));
  setMetricWithLabels("get_content_bytes", labels, static_cast<double>(r ? r->content_length : 0));
  labels["type"] = "Total";
  setMetricWithLabels("get_seconds", labels, DurationSeconds(elapsed));
  return r.has_value();
}

void HTTPMetrics::Collect(const NetworkConfig* config, std::function<void()> done) {
  if (!config) {
    if (logger_) logger_->Warn("HTTPGet config is nil");
    return done();
  }
  setMetricWithLabels("get_up", nullptr, 1);

  std::vector<const Target*> targets = TargetsOfTypes(*config, {"HTTPGet"});
  const auto count = static_cast<double>(targets.size());

  if (config->HTTPGet.Continuous) {
    // The background GETs' latest outcomes: nothing waits for one. get_up
    // follows the last target in configuration order that has one.
    std::optional<bool> last_ok;
    if (auto probes = continuous_.Active()) {
      for (const auto& [key, state] : probes->States()) {
        std::optional<std::pair<Result<HttpAnswer>, Duration>> last;
        {
          std::lock_guard lock(state->mu);
          last = state->last;
        }
        if (!last) continue;
        Target target;
        target.Name = key.name;
        target.Host = key.url;
        last_ok = WriteResult(target, last->first, last->second);
      }
    }
    if (last_ok) setMetricWithLabels("get_up", nullptr, *last_ok ? 1 : 0);
    setMetricWithLabels("get_targets", nullptr, count);
    return done();
  }

  // Every request at once, each timed on its own.
  struct Outcome {
    Result<HttpAnswer> answer;
    Duration elapsed{0};
  };
  // Whether the last target written so far was reached; written by one
  // writer at a time, in configuration order.
  auto last_ok = std::make_shared<std::optional<bool>>();
  auto pipeline = NewPipeline<Outcome>();
  Runner get = get_;
  if (!get) {
    // Every request starts on the engine's loop in one task.
    pipeline->post_probes = PostOnEngine();
    get = [engine = engine_](const std::string& url, HttpGetDone finished) {
      engine->Http().Get(url, HttpGetOptions{}, std::move(finished));
    };
  }
  pipeline->probe = [get = std::move(get), board = board_](const Target& target,
                                                          const std::string& url, auto finished) {
    get(url, [finished, board, name = target.Name, url](Result<HttpAnswer> answer,
                                                         Duration elapsed) {
      if (board) {
        StatusRow row = GetStatusRow(name, url, answer, elapsed, std::chrono::system_clock::now());
        if (!row.up) {
          board->AddFailure({row.when, StatusFamily::kHttpGet, name, row.address, row.reason});
        }
        board->Set(StatusFamily::kHttpGet, std::move(row));
      }
      finished(std::make_shared<const Outcome>(Outcome{std::move(answer), elapsed}));
    });
  };
  pipeline->write = [this, last_ok](const Target& target, const std::string&,
                                    const Outcome& outcome) {
    *last_ok = WriteResult(target, outcome.answer, outcome.elapsed);
  };
  // Results are written in configuration order, so get_up ends as the last
  // target's outcome whichever request finished last. It is written once,
  // after them all: an overlapping scrape emitting meanwhile must not catch
  // the outcome of a target other than the last.
  pipeline->Run(std::move(targets), [this, last_ok, count, done = std::move(done)] {
    if (*last_ok) setMetricWithLabels("get_up", nullptr, **last_ok ? 1 : 0);
    setMetricWithLabels("get_targets", nullptr, count);
    done();
  });
}

}  // namespace reachmeter
