#pragma once

// Blocking forms of the asynchronous collections, for tests and benchmarks:
// each waits for the completion of one collection.

#include <functional>
#include <future>
#include <vector>

#include <prometheus/metric_family.h>

#include "common/error.h"
#include "config/network_config.h"
#include "metrics/collector.h"
#include "metrics/continuous_family.h"
#include "probe/resolver.h"

namespace reachmeter::testing {

inline Result<MetricsSnapshot> CollectNow(MetricsRegistry& registry) {
  std::promise<Result<MetricsSnapshot>> collected;
  auto future = collected.get_future();
  registry.Collect([&collected](Result<MetricsSnapshot> snap) {
    collected.set_value(std::move(snap));
  });
  return future.get();
}

inline Result<std::vector<prometheus::MetricFamily>> GatherNow(
    MetricsRegistry& registry, NativeHistograms* native = nullptr) {
  auto snap = CollectNow(registry);
  if (!snap) return std::unexpected(snap.error());
  return MetricsRegistry::Families(*snap, native);
}

// One collection of a collector into `sink`, waited for.
inline void CollectNow(Collector& collector, const MetricSink& sink) {
  std::promise<void> collected;
  auto future = collected.get_future();
  collector.CollectThen(sink, [&collected] { collected.set_value(); });
  future.get();
}

// One scrape of a family: `family.Collect(config, done)`, waited for.
template <typename Family>
void CollectNow(Family& family, const NetworkConfig* config) {
  std::promise<void> collected;
  auto future = collected.get_future();
  family.Collect(config, [&collected] { collected.set_value(); });
  future.get();
}

// One plan of a family's continuous probing for `config`, its targets
// resolved with `resolver` as the collector's planner resolves them, waited
// for.
template <typename Family>
void PlanNow(Family& family, const NetworkConfig* config, Resolver& resolver) {
  std::promise<ResolvedHosts> resolved;
  auto future = resolved.get_future();
  ResolveHostsThen(family.ContinuousTargets(config), resolver,
                   [&resolved](ResolvedHosts hosts) { resolved.set_value(std::move(hosts)); });
  family.PlanContinuous(config, future.get());
}

}  // namespace reachmeter::testing
