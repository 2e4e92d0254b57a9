/*
 * Keeps a lock-guarded list of metrics and runs each of them on a collection.
 */
#include <mutex>

#include "metrics/registry.h"

namespace reachmeter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Describe(const DescSink&) {}

void Registry::Collect(const MetricSink& sink) {
  // Iterates over a copy, so no lock is held while metrics run; one registered meanwhile waits for
  // the next collection.
  for (const auto& m : GetMetrics()) m->Collect(sink);
}

std::shared_ptr<Registry> ProgramRegistry() {
  static const auto registry = std::make_shared<Registry>();
  return registry;
}

Status RegisterPrometheus(MetricsRegistry& registry) { return registry.Register(ProgramRegistry()); }

}  // namespace reachmeter
