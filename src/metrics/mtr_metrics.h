#pragma once

// The MTR family: a hop-by-hop trace of every address of each MTR target.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/continuous_family.h"
#include "metrics/echo_family_options.h"
#include "metrics/family_timings.h"
#include "metrics/probe_family.h"
#include "probe/continuous_schedule.h"
#include "metrics/result_cache.h"
#include "metrics/status_board.h"
#include "probe/mtr.h"
#include "probe/probe_context.h"
#include "probe/resolver.h"

namespace reachmeter {

class MTRMetrics : public ProbeFamily {
 public:
  // The runner starts one trace and calls `done` once, from any thread; it
  // is started for every address of a scrape at once.
  using Runner = std::function<void(const std::string& address, Duration timeout, int64_t max_hops,
                                    int64_t count, std::function<void(MtrResult)> done)>;
  using Options = EchoFamilyOptions<Runner>;

  // Traces with the context's engine and resolver.
  MTRMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context);
  MTRMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context,
             Options options);

  // Traces on scrape, or publishes the background traces' (mtr.continuous).
  // Traces are kept on the status board.
  void Collect(const NetworkConfig* config, std::function<void()> done);
  void CollectMetrics(const MetricSink& sink) const;

  // What the background traces resolve under `config`.
  ContinuousLookup ContinuousTargets(const NetworkConfig* config) const;
  // Starts, re-plans or stops the background traces for `config`, on the
  // addresses of its targets in `resolved`.
  void PlanContinuous(const NetworkConfig* config, const ResolvedHosts& resolved);

 private:
  struct TraceKey {
    std::string name, ip;
    auto operator<=>(const TraceKey&) const = default;
  };
  struct TraceState;
  class TraceProbes;

  void WriteTrace(const std::string& name, const MtrResult& result);

  ResultCache<MtrResult> cache_{kTraceCacheWindow};
  Runner runner_;  // handed in, or null: traces on the engine
  std::shared_ptr<const Desc> changes_desc_, hop_sent_desc_, hop_answered_desc_;
  ContinuousFamily<TraceProbes, TraceKey> continuous_;
};

}  // namespace reachmeter
