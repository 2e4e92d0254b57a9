#pragma once

// The TCP family: a port test of every address of each TCP target.

#include <functional>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/base_metrics.h"
#include "metrics/continuous_family.h"
#include "metrics/status_board.h"
#include "probe/continuous_schedule.h"
#include "probe/probe_context.h"
#include "probe/resolver.h"

namespace reachmeter {

class TCPMetrics : public baseMetrics {
 public:
  // Tests ports with the context's engine.
  TCPMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context);

  // Tests ports on scrape, or, with tcp.continuous, publishes what the
  // background port tests have seen without waiting for any.
  // `done` runs once the results are written (at once when nothing is
  // probed), on the calling thread or one of the work pool's; `config`
  // stays valid until then.
  void Collect(const NetworkConfig* config, std::function<void()> done);
  void Describe(const DescSink& sink) const;
  void CollectMetrics(const MetricSink& sink) const;

  // What the background port tests resolve under `config`.
  ContinuousLookup ContinuousTargets(const NetworkConfig* config) const;
  // Starts, re-plans or stops the background port tests for `config`, on
  // the addresses of its targets in `resolved`.
  void PlanContinuous(const NetworkConfig* config, const ResolvedHosts& resolved);

  // Where outcomes are kept for the status page; set before the first
  // Collect or plan.
  void SetStatusBoard(std::shared_ptr<StatusBoard> board) { board_ = std::move(board); }
  // The status rows of the background port tests, read now (none while they
  // are off).
  std::vector<StatusRow> ContinuousStatus() const;

 private:
  // One address and port of a target, as its series are labelled.
  struct PortKey {
    std::string name, host, ip, source_ip, port;
    auto operator<=>(const PortKey&) const = default;
  };
  struct PortState;
  using PortProbes = ContinuousProbes<PortKey, PortState>;

  void WriteResult(const Target& target, const std::string& ip, const Result<Duration>& result);

  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<ProbeEngine> engine_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<const Desc> connections_desc_, duration_desc_;
  ContinuousFamily<PortProbes, PortKey> continuous_;
  std::shared_ptr<StatusBoard> board_;
};

}  // namespace reachmeter
