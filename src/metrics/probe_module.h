#pragma once

// Probes of targets named by a request (/probe?target=&module=) rather than
// by the probe configuration: a module of the configuration says how to
// probe and what it may probe; the probe runs through the family's own code
// on the engine, and answers the family's series of that target plus
// probe_success and probe_duration_seconds. Identical requests that overlap
// share one run; results are reused within the families' cache windows.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/duration.h"
#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/collector.h"
#include "metrics/mtr_metrics.h"
#include "metrics/ping_metrics.h"
#include "probe/probe_context.h"
#include "probe/resolver.h"

namespace reachmeter {

struct ProbeRequest {
  std::string module;
  std::string target;
  std::string name;  // empty: the target text
  // How long the requester waits for the answer; past it the answer says
  // the probe failed (the run goes on, and its result is kept for the next
  // request within the cache window). Zero: kMaxProbeWait.
  Duration budget{0};
};

struct ProbeAnswer {
  int status = 200;
  std::string reason;  // one line, for an answer other than 200
  std::shared_ptr<const MetricsSnapshot> snapshot;
};

// The longest a request waits for its probe.
inline constexpr Duration kMaxProbeWait = std::chrono::minutes(2);
// Distinct probes in flight at once; more are refused (503).
inline constexpr size_t kMaxProbesInFlight = 2048;

class ProbeModules {
 public:
  using ConfigSource = std::function<std::shared_ptr<const NetworkConfig>()>;
  using CacheClock = std::function<std::chrono::steady_clock::time_point()>;
  // What replaces the context's engine where given: the series and traces
  // whose results are held for reuse, and the clock that ages those results.
  struct Options {
    PingMetrics::Runner ping{};
    MTRMetrics::Runner trace{};
    CacheClock cache_clock{};
  };
  // Probes with the context's engine, and checks targets against the
  // addresses its resolver gives.
  ProbeModules(std::shared_ptr<const StructuredLogger> logger, ConfigSource config,
               ProbeContext context);
  ProbeModules(std::shared_ptr<const StructuredLogger> logger, ConfigSource config,
               ProbeContext context, Options options);
  ~ProbeModules();
  ProbeModules(const ProbeModules&) = delete;
  ProbeModules& operator=(const ProbeModules&) = delete;

  using Done = std::function<void(ProbeAnswer)>;
  // Answers at once a request that is malformed (400) or names no module
  // (400); else resolves the target, refuses it (403) unless the module's
  // allow list admits it, and runs or joins its probe. `done` runs once,
  // from any thread, possibly before Probe returns.
  void Probe(ProbeRequest request, Done done);

  // Probes started so far (runs, not requests).
  uint64_t Runs() const;


  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace reachmeter
