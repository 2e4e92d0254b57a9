#pragma once

// The collector the registry calls on every scrape.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/collector.h"
#include "metrics/families.h"
#include "metrics/registry.h"
#include "metrics/status_board.h"
#include "probe/probe_context.h"

namespace reachmeter {

class Reachmeter : public Collector {
 public:
  // The families probe with `context`.
  Reachmeter(std::shared_ptr<const StructuredLogger> logger, std::shared_ptr<SafeConfig> config,
             const ProbeContext& context);
  // Stops the planner; waits for a plan the families are making, never for
  // a lookup.
  ~Reachmeter() override;

  void Describe(const DescSink& sink) override;
  // Every family starts at once; the samples go to `sink` when the last one
  // completes.
  void CollectThen(const MetricSink& sink, std::function<void()> done) override;
  // Logs "Starting network monitors..." and starts the planner of
  // continuous probing on the engine's loop: it follows the probe
  // configuration (a reload takes effect within a second) and re-resolves
  // the targets' names every 30 s while continuous probing is on. Without an
  // engine there is nothing to plan on.
  Status Start();

  // How long each family ("ping", "tcp", "http_get", "mtr") took to probe in
  // the last collection that ran it; empty before the first.
  std::vector<std::pair<std::string, Duration>> LastCollectDurations() const;

  // What the status page shows: the configuration in force and the latest
  // outcomes the families hold, continuous probing's read now. Starts no
  // probe.
  struct StatusView {
    std::shared_ptr<const NetworkConfig> config;
    StatusSnapshot status;
  };
  StatusView StatusNow() const;
  // The probe configuration in force; null before one loaded.
  std::shared_ptr<const NetworkConfig> CurrentConfig() const {
    return config_ ? config_->Current() : nullptr;
  }

 private:
  struct Planner;
  void recordDuration(const char* family, Duration took);

  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<SafeConfig> config_;
  // First: the families keep their outcomes in it.
  std::shared_ptr<StatusBoard> board_ = std::make_shared<StatusBoard>();
  PingMetrics pingMetrics_;
  TCPMetrics tcpMetrics_;
  HTTPMetrics httpMetrics_;
  MTRMetrics mtrMetrics_;
  mutable std::mutex durations_mu_;
  std::vector<std::pair<std::string, Duration>> durations_;  // in collection order
  // Shared with its tasks on the engine's loop and the work pool.
  std::shared_ptr<Planner> planner_;
};

// Builds the four families on `context`.
std::shared_ptr<Reachmeter> NewReachmeter(std::shared_ptr<const StructuredLogger> logger,
                                          std::shared_ptr<SafeConfig> config,
                                          const ProbeContext& context);

}  // namespace reachmeter
