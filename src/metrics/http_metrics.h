#pragma once

// The HTTP GET family: a GET of each HTTPGet target's URL.

#include <functional>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/base_metrics.h"
#include "probe/http_get.h"
#include "probe/resolver.h"

namespace reachmeter {

class HTTPMetrics : public baseMetrics {
 public:
  HTTPMetrics(std::shared_ptr<const StructuredLogger> logger, std::shared_ptr<Resolver> resolver);

  void Collect(const NetworkConfig* config);
  void Describe(const DescSink& sink) const { baseMetrics::Describe(sink); }
  void CollectMetrics(const MetricSink& sink) const { baseMetrics::Collect(sink); }

  // Seam for tests: the exchange (a GET on the probing engine by default).
  // It is started for every target of a scrape at once and calls `done`
  // once, from any thread.
  using Runner = std::function<void(const std::string& url, HttpGetDone done)>;
  void SetRunnerForTest(Runner runner) { get_ = std::move(runner); }

 private:
  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<Resolver> resolver_;
  Runner get_;
};

}  // namespace reachmeter
