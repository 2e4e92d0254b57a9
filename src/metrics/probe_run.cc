#include "metrics/probe_run.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/work_pool.h"
#include "metrics/http_metrics.h"
#include "metrics/mtr_metrics.h"
#include "metrics/ping_metrics.h"
#include "metrics/probe_answer.h"
#include "metrics/tcp_metrics.h"
#include "probe/http_get.h"
#include "probe/probe_engine.h"

namespace reachmeter {
namespace {

// An HTTP GET takes this long at most unless its module says otherwise.
constexpr Duration kDefaultGetTimeout = std::chrono::seconds(3);

// Answers one host with the addresses its check saw, and nothing else: the
// family probes exactly what was allowed.
class PinnedResolver : public Resolver {
 public:
  PinnedResolver(std::string host, Result<std::vector<std::string>> addresses)
      : host_(std::move(host)), addresses_(std::move(addresses)) {}
  void LookupManyThen(const std::vector<std::string>& hosts, Duration,
                      LookupDone done) override {
    std::vector<Result<std::vector<std::string>>> out;
    for (const auto& host : hosts) {
      if (host == host_) {
        out.push_back(addresses_);
      } else {
        out.push_back(MakeError("lookup " + host + ": not the probed host"));
      }
    }
    done(std::move(out));
  }

 private:
  std::string host_;
  Result<std::vector<std::string>> addresses_;
};

// Starts the probes of one family run on the engine's loop together: the
// family hands them over one after another from one thread, and every one
// handed over before the loop takes the task of the first goes with it.
class EngineStarts : public std::enable_shared_from_this<EngineStarts> {
 public:
  // `engine` outlives what hands it probes.
  explicit EngineStarts(ProbeEngine* engine) : engine_(engine) {}
  void Add(std::function<void()> start) {
    {
      std::lock_guard lock(mu_);
      starts_.push_back(std::move(start));
      if (starts_.size() > 1) return;  // the task posted for the first takes it
    }
    engine_->Post([self = shared_from_this()] {
      std::vector<std::function<void()>> starts;
      {
        std::lock_guard lock(self->mu_);
        starts.swap(self->starts_);
      }
      for (auto& task : starts) task();
    });
  }

 private:
  ProbeEngine* engine_;
  std::mutex mu_;
  std::vector<std::function<void()>> starts_;
};

}  // namespace

void ProbeRuns::Collect(std::shared_ptr<ProbeFlow> flow, Result<std::vector<std::string>> addresses,
                        std::function<void()> done) {
  const ProbeModule& module = flow->module;
  const std::string& module_name = flow->module_name;
  const Duration budget = flow->budget;
  // One target, probed on request: the sections' settings, the module's
  // where it has its own, never from the background.
  NetworkConfig& cfg = flow->cfg;
  const NetworkConfig& base = *flow->base;
  cfg.Conf = base.Conf;
  cfg.ICMP = base.ICMP;
  cfg.MTR = base.MTR;
  cfg.TCP = base.TCP;
  cfg.HTTPGet = base.HTTPGet;
  cfg.ICMP.Continuous = cfg.MTR.Continuous = cfg.TCP.Continuous = cfg.HTTPGet.Continuous = false;
  if (module.Count > 0) cfg.MTR.Count = module.Count;
  if (module.MaxHops > 0) cfg.MTR.MaxHops = module.MaxHops;
  if (module.Timeout > Duration{0}) cfg.MTR.Timeout = module.Timeout;
  cfg.MTR.Timeout = std::min(cfg.MTR.Timeout, budget);
  cfg.Targets.push_back(flow->parsed.target);

  const ProbeContext pinned{
      context.engine, std::make_shared<PinnedResolver>(flow->parsed.host, std::move(addresses)),
      context.pool};
  // Each family runs after the one before it, then hands its series of the
  // target (not the exporter's own: up, targets) to the flow.
  using Step = std::function<void(std::function<void()>)>;
  auto collect = [flow](auto family) -> Step {
    return [flow, family](std::function<void()> next) {
      family->Collect(&flow->cfg, [flow, family, next = std::move(next)] {
        family->CollectMetrics(MetricSink([&flow](ConstMetric m) {
          if (!m.label_values.empty()) flow->samples.push_back(std::move(m));
        }));
        next();
      });
    };
  };
  std::vector<Step> steps;
  const std::string& type = module.Type;
  // The probes of each family run start on the engine's loop in one task.
  auto starts = [engine = context.engine.get()] { return std::make_shared<EngineStarts>(engine); };
  if (type == "ICMP" || type == "ICMP+MTR") {
    steps.push_back(collect(std::make_shared<PingMetrics>(
        logger, pinned,
        PingMetrics::Options{.run = [self = shared_from_this(), module_name, batch = starts()](
                                        const std::string& host, const std::string& address,
                                        Duration timeout, int64_t count,
                                        std::function<void(Result<PingResult>)> finished) {
          const std::string cache_key =
              fmt::format("{}\n{}\n{}\n{}", module_name, host, address, count);
          if (auto cached = self->ping_cache.Get(cache_key)) return finished(*cached);
          auto keep = [self, cache_key, finished = std::move(finished)](Result<PingResult> r) {
            self->ping_cache.Set(cache_key, std::make_shared<const Result<PingResult>>(r));
            finished(std::move(r));
          };
          if (self->handed_in.ping) {
            return self->handed_in.ping(host, address, timeout, count, keep);
          }
          batch->Add([engine = self->context.engine.get(), host, address, timeout, count,
                      keep = std::move(keep)]() mutable {
            Ping(*engine, host, address, timeout, count, std::move(keep));
          });
        }})));
  }
  if (type == "MTR" || type == "ICMP+MTR") {
    const Duration horizon = std::min(kMtrPacingHorizon, budget);
    steps.push_back(collect(std::make_shared<MTRMetrics>(
        logger, pinned,
        MTRMetrics::Options{.run = [self = shared_from_this(), module_name, horizon,
                                    batch = starts()](const std::string& address, Duration timeout,
                                                      int64_t max_hops, int64_t count,
                                                      std::function<void(MtrResult)> finished) {
          const std::string cache_key = fmt::format("{}\n{}\n{}\n{}\n{}", module_name, address,
                                                    timeout.count(), max_hops, count);
          if (auto cached = self->trace_cache.Get(cache_key)) return finished(*cached);
          auto keep = [self, cache_key, finished = std::move(finished)](MtrResult r) {
            self->trace_cache.Set(cache_key, std::make_shared<const MtrResult>(r));
            finished(std::move(r));
          };
          if (self->handed_in.trace) {
            return self->handed_in.trace(address, timeout, max_hops, count, keep);
          }
          batch->Add([engine = self->context.engine.get(), address, timeout, max_hops, count,
                      horizon, keep = std::move(keep)]() mutable {
            RunMTR(*engine, address, timeout, max_hops, count, std::move(keep), horizon);
          });
        }})));
  }
  if (type == "TCP") steps.push_back(collect(std::make_shared<TCPMetrics>(logger, pinned)));
  if (type == "HTTPGet") {
    auto forbidden = std::make_shared<std::atomic<bool>>(false);
    HttpGetOptions options;
    options.timeout = std::min(module.Timeout > Duration{0} ? module.Timeout : kDefaultGetTimeout,
                               budget);
    // Every hop, redirects included, goes only where the module may go.
    options.allow = [allow = module.Allow, forbidden](const std::string& host,
                                                      const std::vector<std::string>& addrs) {
      const bool ok = allow.Allows(host, addrs);
      if (!ok) *forbidden = true;
      return ok;
    };
    steps.push_back(collect(std::make_shared<HTTPMetrics>(
        logger, pinned,
        HTTPMetrics::Options{.get = [engine = context.engine.get(), options, batch = starts()](
                                        const std::string& url, HttpGetDone finished) {
          batch->Add([engine, url, options, finished = std::move(finished)]() mutable {
            engine->Http().Get(url, options, std::move(finished));
          });
        }})));
    steps.push_back([flow, forbidden](std::function<void()> next) {
      flow->forbidden_redirect = *forbidden;
      next();
    });
  }
  // Runs steps[i..] in turn, then `done`.
  auto run = std::make_shared<std::function<void(size_t)>>();
  *run = [steps = std::move(steps), done = std::move(done), weak = std::weak_ptr(run)](size_t i) {
    if (i == steps.size()) return done();
    steps[i]([run = weak.lock(), i] { (*run)(i + 1); });
  };
  (*run)(0);
}

void ProbeRuns::Run(std::shared_ptr<ProbeFlow> flow) {
  flow->start = std::chrono::steady_clock::now();
  ++runs;
  if (!context.resolver) return Resolved(std::move(flow), MakeError("no resolver"));
  // The check and the probe see the same addresses.
  DestAddrsManyThen({flow->parsed.host}, *context.resolver,
                    std::min(kResolveTimeout, flow->budget),
                    [self = shared_from_this(), flow](
                        std::vector<Result<std::vector<std::string>>> found) mutable {
                      // Off the resolver's (the engine's) thread.
                      self->context.pool->Post(
                          [self, flow, found = std::make_shared<decltype(found)>(
                                           std::move(found))] {
                            self->Resolved(flow, std::move(found->front()));
                          });
                    });
}

void ProbeRuns::Resolved(std::shared_ptr<ProbeFlow> flow,
                         Result<std::vector<std::string>> addresses) {
  const ProbeModule& module = flow->module;
  const std::string& host = flow->parsed.host;
  const bool resolved = addresses && !addresses->empty();
  // A name that does not resolve is probed nowhere: the family publishes it
  // as unresolved, as for a configured target, if the list admits the name.
  const bool allowed = resolved ? module.Allow.Allows(host, *addresses)
                                : !module.Allow.empty() &&
                                      (!module.Allow.has_names() || module.Allow.AllowsName(host));
  if (!allowed) {
    logger->Debug("Probe refused", {{"module", flow->module_name}, {"target", host}});
    return flights->Finish(
        flow->key, flow->flight,
        ProbeAnswer{403, fmt::format("module \"{}\" may not probe \"{}\"", flow->module_name, host),
                    nullptr});
  }
  Collect(flow, std::move(addresses), [self = shared_from_this(), flow] {
    if (flow->forbidden_redirect) {
      return self->flights->Finish(
          flow->key, flow->flight,
          ProbeAnswer{403,
                      fmt::format("module \"{}\" may not follow a redirect of \"{}\"",
                                  flow->module_name, flow->parsed.host),
                      nullptr});
    }
    const bool success = Succeeded(flow->module.Type, flow->samples);
    self->flights->Finish(flow->key, flow->flight,
                          AnswerOf(std::move(flow->samples), success,
                                   std::chrono::steady_clock::now() - flow->start));
  });
}

}  // namespace reachmeter
