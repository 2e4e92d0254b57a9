#pragma once

// The MTR family: a hop-by-hop trace of every address of each MTR target.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/base_metrics.h"
#include "metrics/continuous_family.h"
#include "metrics/family_timings.h"
#include "probe/continuous_schedule.h"
#include "metrics/result_cache.h"
#include "metrics/status_board.h"
#include "probe/mtr.h"
#include "probe/resolver.h"

namespace reachmeter {

class MTRMetrics : public baseMetrics {
 public:
  MTRMetrics(std::shared_ptr<const StructuredLogger> logger, std::shared_ptr<Resolver> resolver);

  // Traces on scrape, or, with mtr.continuous, publishes what the
  // background traces have seen without waiting for any.
  void Collect(const NetworkConfig* config);
  void Describe(const DescSink& sink) const;
  void CollectMetrics(const MetricSink& sink) const;

  // Starts, re-plans or stops the background traces for `config`
  // (resolving its targets, waiting for the lookups).
  void PlanContinuous(const NetworkConfig* config);
  // The transport background traces run on, and how to run a task on its
  // thread (the default: the probing engine and its loop).
  using Poster = std::function<void(std::function<void()>)>;
  void SetContinuousTransportForTest(EchoTransport* transport, Poster post) {
    continuous_.SetTransportForTest(transport, std::move(post));
  }

  // Seams for tests: the clock that ages cache entries, and the trace runner
  // (a trace on the probing engine by default). Set them before the first
  // Collect. The runner starts one trace and calls `done` once, from any
  // thread; it is started for every address of a scrape at once.
  using CacheClock = std::function<std::chrono::steady_clock::time_point()>;
  using Runner = std::function<void(const std::string& address, Duration timeout, int64_t max_hops,
                                    int64_t count, std::function<void(MtrResult)> done)>;
  void SetCacheClockForTest(CacheClock clock) { cache_.SetClock(std::move(clock)); }
  void SetRunnerForTest(Runner runner) { runner_ = std::move(runner); }

  // Where traces are kept for the status page; set before the first Collect
  // or plan.
  void SetStatusBoard(std::shared_ptr<StatusBoard> board) { board_ = std::move(board); }

 private:
  struct TraceKey {
    std::string name, ip;
    auto operator<=>(const TraceKey&) const = default;
  };
  struct TraceState;
  class TraceProbes;

  void WriteTrace(const std::string& name, const MtrResult& result);

  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<Resolver> resolver_;
  ResultCache<MtrResult> cache_{kTraceCacheWindow};
  Runner runner_;
  std::shared_ptr<const Desc> changes_desc_, hop_sent_desc_, hop_answered_desc_;
  ContinuousFamily<TraceProbes, TraceKey> continuous_;
  std::shared_ptr<StatusBoard> board_;
};

}  // namespace reachmeter
