#pragma once

// The program's own collector list: what registers here is collected on
// every scrape, after the probe families.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "common/error.h"
#include "metrics/collector.h"

namespace reachmeter {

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
