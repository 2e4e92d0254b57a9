#pragma once

// One probe on request, from the lookup of its target to its answer: the
// check of what the target resolves to against the module's allow list, then
// the module's families on the engine. No thread waits for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/collector.h"
#include "metrics/family_timings.h"
#include "metrics/probe_flights.h"
#include "metrics/probe_module.h"
#include "metrics/probe_target.h"
#include "metrics/result_cache.h"
#include "probe/mtr.h"
#include "probe/ping.h"
#include "probe/probe_context.h"

namespace reachmeter {

// What one run knows and gathers.
struct ProbeFlow {
  std::string key;
  std::shared_ptr<ProbeFlights::Flight> flight;
  ProbeModule module;
  std::string module_name;
  ParsedTarget parsed;
  std::shared_ptr<const NetworkConfig> base;
  Duration budget{0};
  std::chrono::steady_clock::time_point start;
  // While the families run: their configuration, and the samples of the
  // target they publish.
  NetworkConfig cfg;
  std::vector<ConstMetric> samples;
  bool forbidden_redirect = false;
};

struct ProbeRuns : std::enable_shared_from_this<ProbeRuns> {
  std::shared_ptr<const StructuredLogger> logger;
  ProbeContext context;
  ProbeModules::Options handed_in;
  std::shared_ptr<ProbeFlights> flights;
  std::atomic<uint64_t> runs{0};

  // The families' result windows, shared by every probe of a module.
  ResultCache<Result<PingResult>> ping_cache{kPingCacheWindow};
  ResultCache<MtrResult> trace_cache{kTraceCacheWindow};

  // Resolves the flow's target, refuses it (403) unless the module's allow
  // list admits it, runs the module's families on it, and ends the flow's
  // flight with the answer.
  void Run(std::shared_ptr<ProbeFlow> flow);

 private:
  void Resolved(std::shared_ptr<ProbeFlow> flow, Result<std::vector<std::string>> addresses);
  // Runs the module's families on the flow's target, then `done`.
  void Collect(std::shared_ptr<ProbeFlow> flow, Result<std::vector<std::string>> addresses,
               std::function<void()> done);
};

}  // namespace reachmeter
