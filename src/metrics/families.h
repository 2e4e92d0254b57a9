#pragma once

// The four metric families. Each owns a store (its metrics under its prefix),
// runs its probes in Collect(config) and writes the values into the store.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/base_metrics.h"
#include "metrics/family_pipeline.h"
#include "metrics/result_cache.h"
#include "probe/http_get.h"
#include "probe/mtr.h"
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

class MTRMetrics : public baseMetrics {
 public:
  MTRMetrics(std::shared_ptr<const StructuredLogger> logger, std::shared_ptr<Resolver> resolver);

  void Collect(const NetworkConfig* config);
  void Describe(const DescSink& sink) const { baseMetrics::Describe(sink); }
  void CollectMetrics(const MetricSink& sink) const { baseMetrics::Collect(sink); }

  // Seams for tests: the clock that ages cache entries, and the trace runner
  // (a trace on the probing engine by default). Set them before the first
  // Collect. The runner starts one trace and calls `done` once, from any
  // thread; it is started for every address of a scrape at once.
  using CacheClock = std::function<std::chrono::steady_clock::time_point()>;
  using Runner = std::function<void(const std::string& address, Duration timeout, int64_t max_hops,
                                    int64_t count, std::function<void(MtrResult)> done)>;
  void SetCacheClockForTest(CacheClock clock) { cache_.SetClock(std::move(clock)); }
  void SetRunnerForTest(Runner runner) { runner_ = std::move(runner); }

 private:
  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<Resolver> resolver_;
  ResultCache<MtrResult> cache_{std::chrono::seconds(30)};
  Runner runner_;
};

class TCPMetrics : public baseMetrics {
 public:
  TCPMetrics(std::shared_ptr<const StructuredLogger> logger, std::shared_ptr<Resolver> resolver);

  void Collect(const NetworkConfig* config);
  void Describe(const DescSink& sink) const { baseMetrics::Describe(sink); }
  void CollectMetrics(const MetricSink& sink) const { baseMetrics::Collect(sink); }

 private:
  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<Resolver> resolver_;
};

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
