#include "metrics/http_metrics.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/family_pipeline.h"
#include "probe/http_get.h"
#include "probe/probe_engine.h"

namespace reachmeter {

HTTPMetrics::HTTPMetrics(std::shared_ptr<const StructuredLogger> logger,
                         std::shared_ptr<Resolver> resolver)
    : baseMetrics("http"), logger_(std::move(logger)), resolver_(std::move(resolver)) {
  // Names, help texts ("HTTP Get Drill Down time in seconds", "Exporter state")
  // and the `type` label with its one value "Total" are what dashboards and
  // alert rules already query: they stay as they are.
  addMetric("get_seconds", "HTTP Get Drill Down time in seconds", {"name", "target", "type"});
  addMetric("get_content_bytes", "HTTP Get Content Size in bytes", {"name", "target"});
  addMetric("get_status", "HTTP Get Status", {"name", "target"});
  addMetric("get_targets", "Number of active targets", {});
  addMetric("get_up", "Exporter state", {});
}

void HTTPMetrics::Collect(const NetworkConfig* config) {
  if (!config) {
    if (logger_) logger_->Warn("HTTPGet config is nil");
    return;
  }
  setMetricWithLabels("get_up", nullptr, 1);

  const std::vector<const Target*> targets = TargetsOfTypes(*config, {"HTTPGet"});

  // Every request at once, each timed on its own.
  struct Outcome {
    Result<HttpAnswer> answer;
    Duration elapsed{0};
  };
  std::optional<bool> last_ok;
  FamilyPipeline<Outcome> pipeline;
  pipeline.logger = logger_.get();
  Runner get = get_;
  if (!get) {
    auto engine = ProbeEngine::ForThisNamespace();
    get = [engine](const std::string& url, HttpGetDone done) {
      engine->Post([engine, url, done = std::move(done)]() mutable {
        engine->Http().Get(url, HttpGetOptions{}, std::move(done));
      });
    };
  }
  pipeline.probe = [&get](const Target&, const std::string& url, auto done) {
    get(url, [done](Result<HttpAnswer> answer, Duration elapsed) {
      done(std::make_shared<const Outcome>(Outcome{std::move(answer), elapsed}));
    });
  };
  pipeline.write = [&](const Target& target, const std::string&, const Outcome& outcome) {
    const Result<HttpAnswer>& r = outcome.answer;
    if (!r && logger_) {
      // Why, in configuration order with the rest of the walk's lines.
      logger_->Debug("HTTP GET failed", {{"target", target.Name}, {"error", r.error().message}});
    }
    // The URL is published as a label: a password in it is not.
    Labels labels{{"name", target.Name}, {"target", RedactedURL(target.Host)}};
    setMetricWithLabels("get_status", labels, static_cast<double>(r ? r->status : 0));
    setMetricWithLabels("get_content_bytes", labels,
                        static_cast<double>(r ? r->content_length : 0));
    labels["type"] = "Total";
    setMetricWithLabels("get_seconds", labels, DurationSeconds(outcome.elapsed));
    last_ok = r.has_value();
  };
  pipeline.Run(targets);

  // Results are written in configuration order, so get_up ends as the last
  // target's outcome whichever request finished last. It is written once,
  // after them all: an overlapping scrape emitting meanwhile must not catch
  // the outcome of a target other than the last.
  if (last_ok) setMetricWithLabels("get_up", nullptr, *last_ok ? 1 : 0);
  setMetricWithLabels("get_targets", nullptr, static_cast<double>(targets.size()));
}

}  // namespace reachmeter
