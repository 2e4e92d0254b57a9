#include "metrics/probe_module.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "metrics/probe_flights.h"
#include "metrics/probe_run.h"
#include "metrics/probe_target.h"
#include "probe/probe_engine.h"

namespace reachmeter {
namespace {

constexpr size_t kMaxTargetBytes = 2048;
constexpr size_t kMaxNameBytes = 512;

}  // namespace

struct ProbeModules::State {
  ConfigSource config;
  std::shared_ptr<ProbeEngine> engine;
  std::shared_ptr<ProbeFlights> flights;
  std::shared_ptr<ProbeRuns> runs;
};

ProbeModules::ProbeModules(std::shared_ptr<const StructuredLogger> logger, ConfigSource config,
                           ProbeContext context)
    : ProbeModules(std::move(logger), std::move(config), std::move(context), Options{}) {}

ProbeModules::ProbeModules(std::shared_ptr<const StructuredLogger> logger, ConfigSource config,
                           ProbeContext context, Options options)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->engine = context.engine;
  state_->flights = std::make_shared<ProbeFlights>(context.engine);
  auto runs = std::make_shared<ProbeRuns>();
  runs->logger = logger ? std::move(logger) : std::make_shared<const StructuredLogger>();
  runs->context = std::move(context);
  runs->flights = state_->flights;
  if (options.cache_clock) {
    runs->ping_cache.SetClock(options.cache_clock);
    runs->trace_cache.SetClock(options.cache_clock);
  }
  runs->handed_in = std::move(options);
  state_->runs = std::move(runs);
}

ProbeModules::~ProbeModules() = default;

uint64_t ProbeModules::Runs() const { return state_->runs->runs.load(); }

void ProbeModules::Probe(ProbeRequest request, Done done) {
  auto refuse = [&](int code, std::string reason) {
    done(ProbeAnswer{code, std::move(reason), nullptr});
  };
  if (request.target.empty()) return refuse(400, "the target parameter is missing");
  if (request.target.size() > kMaxTargetBytes || !IsPrintableUtf8(request.target)) {
    return refuse(400, "the target must be printable UTF-8 of at most 2048 bytes");
  }
  if (request.name.size() > kMaxNameBytes || !IsPrintableUtf8(request.name)) {
    return refuse(400, "the name must be printable UTF-8 of at most 512 bytes");
  }
  if (request.module.empty()) return refuse(400, "the module parameter is missing");
  auto base = state_->config ? state_->config() : nullptr;
  if (!base) return refuse(503, "no probe configuration is loaded");
  auto it = base->Modules.find(request.module);
  if (it == base->Modules.end()) {
    if (request.module.size() > 64 || !IsPrintableUtf8(request.module)) {
      return refuse(400, "unknown module");
    }
    return refuse(400, fmt::format("unknown module \"{}\"", request.module));
  }
  const ProbeModule& module = it->second;
  auto parsed = ParseTarget(module, request.target);
  if (!parsed) {
    return refuse(400, fmt::format("module \"{}\" cannot probe this target: {}", request.module,
                                   parsed.error().message));
  }
  parsed->target.Name = request.name.empty() ? request.target : request.name;
  const Duration budget = request.budget > Duration{0} ? std::min(request.budget, kMaxProbeWait)
                                                        : kMaxProbeWait;

  // A waiter's budget is watched on the engine's loop; without one the run
  // is what the handed-in probes make of it. A loop without its thread runs
  // neither the watch nor the probes.
  const auto& engine = state_->engine;
  if (engine && !engine->Loop().HasThread()) {
    return refuse(503, "the probing engine has no thread to run the probe");
  }

  const std::string key =
      fmt::format("{}\n{}\n{}", request.module, request.target, parsed->target.Name);
  auto joined = state_->flights->Join(key, std::move(done), budget);
  if (!joined.lead) return;
  const auto& runs = state_->runs;
  runs->logger->Debug("Probing", {{"module", request.module}, {"target", request.target}});
  auto flow = std::make_shared<ProbeFlow>();
  flow->key = key;
  flow->flight = std::move(joined.flight);
  flow->module = module;
  flow->module_name = request.module;
  flow->parsed = std::move(*parsed);
  flow->base = std::move(base);
  flow->budget = budget;
  runs->Run(std::move(flow));
}

}  // namespace reachmeter
