#pragma once

// The ping family: a ping series to every address of each ICMP target.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/base_metrics.h"
#include "metrics/result_cache.h"
#include "probe/ping.h"
#include "probe/resolver.h"

namespace reachmeter {

class PingMetrics : public baseMetrics {
 public:
  PingMetrics(std::shared_ptr<const StructuredLogger> logger, std::shared_ptr<Resolver> resolver);

  void Collect(const NetworkConfig* config);
  void Describe(const DescSink& sink) const { baseMetrics::Describe(sink); }
  void CollectMetrics(const MetricSink& sink) const { baseMetrics::Collect(sink); }

  // Seams for tests: the ping runner and the clock of the result cache. The
  // runner starts one series and calls `done` once, from any thread; it is
  // started for every address of a scrape at once.
  using Runner =
      std::function<void(const std::string& host, const std::string& address, Duration timeout,
                         int64_t count, std::function<void(Result<PingResult>)> done)>;
  using CacheClock = std::function<std::chrono::steady_clock::time_point()>;
  void SetRunnerForTest(Runner runner) { ping_ = std::move(runner); }
  void SetCacheClockForTest(CacheClock clock) { cache_.SetClock(std::move(clock)); }

 private:
  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<Resolver> resolver_;
  ResultCache<Result<PingResult>> cache_{std::chrono::seconds(15)};
  Runner ping_;
};

}  // namespace reachmeter
