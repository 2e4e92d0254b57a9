#pragma once

// The ping family: a ping series to every address of each ICMP target.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/continuous_family.h"
#include "metrics/echo_family_options.h"
#include "metrics/family_pipeline.h"
#include "metrics/family_timings.h"
#include "metrics/probe_family.h"
#include "metrics/result_cache.h"
#include "metrics/status_board.h"
#include "probe/continuous_ping.h"
#include "probe/ping.h"
#include "probe/probe_context.h"
#include "probe/resolver.h"

namespace reachmeter {

class PingMetrics : public ProbeFamily {
 public:
  // The runner starts one series and calls `done` once, from any thread; it
  // is started for every address of a scrape at once.
  using Runner =
      std::function<void(const std::string& host, const std::string& address, Duration timeout,
                         int64_t count, std::function<void(Result<PingResult>)> done)>;
  using Options = EchoFamilyOptions<Runner>;

  // Probes with the context's engine and resolver.
  PingMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context);
  PingMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context,
              Options options);

  // Pings on scrape, or publishes the background pings' (icmp.continuous).
  void Collect(const NetworkConfig* config, std::function<void()> done);
  void CollectMetrics(const MetricSink& sink) const;

  // What the background pings resolve under `config`.
  ContinuousLookup ContinuousTargets(const NetworkConfig* config) const;
  // Starts, re-plans or stops the background pings for `config`: hands the
  // addresses of its targets in `resolved` to the pinger. Called at
  // start-up, after a reload, and now and then to follow names whose
  // addresses change.
  void PlanContinuous(const NetworkConfig* config, const ResolvedHosts& resolved);

  // The status rows of the background pings, read now (none while they are
  // off), each with the rounds of the recent window.
  std::vector<StatusRow> ContinuousStatus() const;

 private:
  // Writes one address's result; a failed series counts `count` echoes sent.
  void WriteResult(const Target& target, const std::string& ip, const Result<PingResult>& outcome,
                   int64_t count);
  void WriteUnresolved(const std::string& name, const std::string& host);
  // Logs why a series failed, as every scrape that publishes it does.
  void LogFailure(const Target& target, const std::string& ip,
                  const Result<PingResult>& outcome) const;

  MetricId status_, rtt_seconds_, snt_count_, snt_fail_count_, snt_seconds_, loss_percent_;
  ResultCache<Result<PingResult>> cache_{kPingCacheWindow};
  WrittenResults<Result<PingResult>> written_;
  std::shared_ptr<const Desc> sent_desc_, answered_desc_, round_trip_desc_;
  ContinuousFamily<ContinuousPinger, ContinuousAddress> continuous_;
  Runner ping_;
};

}  // namespace reachmeter
