#pragma once

// The TCP family: a port test of every address of each TCP target.

#include <functional>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/continuous_family.h"
#include "metrics/probe_family.h"
#include "metrics/status_board.h"
#include "probe/continuous_schedule.h"
#include "probe/probe_context.h"
#include "probe/resolver.h"

namespace reachmeter {

class TCPMetrics : public ProbeFamily {
 public:
  // Tests ports with the context's engine.
  TCPMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context);

  // Tests ports on scrape, or publishes the background tests' (tcp.continuous).
  void Collect(const NetworkConfig* config, std::function<void()> done);
  void CollectMetrics(const MetricSink& sink) const;

  // What the background port tests resolve under `config`.
  ContinuousLookup ContinuousTargets(const NetworkConfig* config) const;
  // Starts, re-plans or stops the background port tests for `config`, on
  // the addresses of its targets in `resolved`.
  void PlanContinuous(const NetworkConfig* config, const ResolvedHosts& resolved);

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

  std::shared_ptr<const Desc> connections_desc_, duration_desc_;
  ContinuousFamily<PortProbes, PortKey> continuous_;
};

}  // namespace reachmeter
