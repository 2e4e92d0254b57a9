#pragma once

// The collector the registry calls on every scrape, and the program's own
// collector list.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/collector.h"
#include "metrics/families.h"

namespace reachmeter {

class Reachmeter : public Collector {
 public:
  Reachmeter(std::shared_ptr<const StructuredLogger> logger, std::shared_ptr<SafeConfig> config,
             std::shared_ptr<Resolver> resolver);

  void Describe(const DescSink& sink) override;
  void Collect(const MetricSink& sink) override;
  // Logs "Starting network monitors..." and returns.
  void Start();

  // How long each family ("ping", "tcp", "http_get", "mtr") took to probe in
  // the last collection that ran it; empty before the first.
  std::vector<std::pair<std::string, Duration>> LastCollectDurations() const;

 private:
  void recordDuration(const char* family, Duration took);

  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<SafeConfig> config_;
  std::shared_ptr<Resolver> resolver_;
  PingMetrics pingMetrics_;
  TCPMetrics tcpMetrics_;
  HTTPMetrics httpMetrics_;
  MTRMetrics mtrMetrics_;
  mutable std::mutex durations_mu_;
  std::vector<std::pair<std::string, Duration>> durations_;  // in collection order
};

// Builds the shared resolver (system configuration) and the four families.
std::shared_ptr<Reachmeter> NewReachmeter(std::shared_ptr<const StructuredLogger> logger,
                                          std::shared_ptr<SafeConfig> config);

class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(const MetricSink& sink) = 0;
};

class Registry : public Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  void Describe(const DescSink& sink) override;  // sends nothing
  void Collect(const MetricSink& sink) override;

 private:
  std::vector<std::shared_ptr<Metric>> metrics_;
  mutable std::shared_mutex mu_;
};

// The process-wide Registry.
std::shared_ptr<Registry> ProgramRegistry();

// Registers the process-wide Registry with `registry`.
Status RegisterPrometheus(MetricsRegistry& registry);

}  // namespace reachmeter
