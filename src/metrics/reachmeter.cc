#include "metrics/reachmeter.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/work_pool.h"

namespace reachmeter {

namespace {

constexpr auto kPlannerPoll = std::chrono::seconds(1);
constexpr auto kResolveEvery = std::chrono::seconds(30);

}  // namespace

// Continuous probing's planner. A tick on the engine's loop every second
// decides whether to plan; the families' targets are gathered on the work
// pool, resolved on the engine's loop, and planned on the work pool again:
// no thread waits for a lookup. One plan at a time.
struct Reachmeter::Planner {
  std::shared_ptr<SafeConfig> config;
  // Not kept alive by the planner, whose tick the engine holds.
  std::weak_ptr<ProbeEngine> engine;
  // The engine, for its own loop's thread: it outlives its tasks.
  ProbeEngine* loop = nullptr;
  std::shared_ptr<Resolver> resolver;
  // The planner's CPU work, gathering and planning up to many thousands of
  // targets, runs here, off the engine's loop.
  std::shared_ptr<WorkPool> pool;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  // From the tick that starts a plan to the end of the families' planning.
  std::atomic<bool> busy{false};
  // Held while a task uses the collector; null once it is going away.
  std::mutex mu;
  Reachmeter* self = nullptr;
  // The loop's thread only.
  std::shared_ptr<const NetworkConfig> planned;
  std::chrono::steady_clock::time_point planned_at{};
  std::optional<EchoTransport::TimerId> timer;

  // Families that resolve their targets, in the order they plan.
  static constexpr size_t kPing = 0, kTcp = 1, kMtr = 2;
  using Resolved = std::array<ResolvedHosts, 3>;

  static void Tick(const std::shared_ptr<Planner>& p);
  static void Resolve(const std::shared_ptr<Planner>& p,
                      std::shared_ptr<const NetworkConfig> record);
  static void Plan(const std::shared_ptr<Planner>& p, const NetworkConfig* record,
                   const Resolved& resolved);
};

void Reachmeter::Planner::Tick(const std::shared_ptr<Planner>& p) {
  if (p->stopped) return;
  if (!p->busy) {
    auto record = p->config->Current();
    const auto now = std::chrono::steady_clock::now();
    const bool continuous = record && (record->ICMP.Continuous || record->MTR.Continuous ||
                                       record->TCP.Continuous || record->HTTPGet.Continuous);
    if (record != p->planned || (continuous && now - p->planned_at >= kResolveEvery)) {
      p->busy = true;
      p->planned = record;
      p->planned_at = now;
      p->pool->Post([p, record = std::move(record)]() mutable { Resolve(p, std::move(record)); });
    }
  }
  p->timer = p->loop->After(kPlannerPoll, [p] { Tick(p); });
}

void Reachmeter::Planner::Resolve(const std::shared_ptr<Planner>& p,
                                  std::shared_ptr<const NetworkConfig> record) {
  std::array<ContinuousLookup, 3> lookups;
  {
    std::lock_guard lock(p->mu);
    if (p->self == nullptr) return;
    const NetworkConfig* config = record.get();
    lookups[kPing] = p->self->pingMetrics_.ContinuousTargets(config);
    lookups[kTcp] = p->self->tcpMetrics_.ContinuousTargets(config);
    lookups[kMtr] = p->self->mtrMetrics_.ContinuousTargets(config);
  }
  // The families' lookups run side by side; the last to complete plans.
  struct Batch {
    std::shared_ptr<Planner> planner;
    std::shared_ptr<const NetworkConfig> record;
    Resolved resolved;
    std::atomic<int> left{1};

    void Done(const std::shared_ptr<Batch>& self) {
      if (left.fetch_sub(1) != 1) return;
      planner->pool->Post([self] { Plan(self->planner, self->record.get(), self->resolved); });
    }
  };
  auto batch = std::make_shared<Batch>();
  batch->planner = p;
  batch->record = std::move(record);
  for (size_t i = 0; i < lookups.size(); ++i) {
    if (lookups[i].targets.empty() || !p->resolver) continue;
    batch->left.fetch_add(1);
    ResolveHostsThen(lookups[i], *p->resolver, [batch, i](ResolvedHosts resolved) {
      batch->resolved[i] = std::move(resolved);
      batch->Done(batch);
    });
  }
  batch->Done(batch);
}

void Reachmeter::Planner::Plan(const std::shared_ptr<Planner>& p, const NetworkConfig* record,
                               const Resolved& resolved) {
  std::lock_guard lock(p->mu);
  if (p->self == nullptr) return;
  p->self->pingMetrics_.PlanContinuous(record, resolved[kPing]);
  p->self->tcpMetrics_.PlanContinuous(record, resolved[kTcp]);
  p->self->httpMetrics_.PlanContinuous(record);
  p->self->mtrMetrics_.PlanContinuous(record, resolved[kMtr]);
  p->busy = false;
}

Reachmeter::Reachmeter(std::shared_ptr<const StructuredLogger> logger,
                       std::shared_ptr<SafeConfig> config, const ProbeContext& context)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      pingMetrics_(logger_, context),
      tcpMetrics_(logger_, context),
      httpMetrics_(logger_, context),
      mtrMetrics_(logger_, context) {
  pingMetrics_.SetStatusBoard(board_);
  tcpMetrics_.SetStatusBoard(board_);
  httpMetrics_.SetStatusBoard(board_);
  mtrMetrics_.SetStatusBoard(board_);
  planner_ = std::make_shared<Planner>();
  planner_->config = config_;
  planner_->engine = context.engine;
  planner_->resolver = context.resolver;
  planner_->pool = context.pool;
  planner_->self = this;
}

Reachmeter::~Reachmeter() {
  planner_->stopped = true;
  {
    std::lock_guard lock(planner_->mu);
    planner_->self = nullptr;
  }
  if (!planner_->started) return;
  if (auto engine = planner_->engine.lock()) {
    engine->Post([p = planner_] {
      if (p->timer) p->loop->Cancel(*p->timer);
    });
  }
}

Reachmeter::StatusView Reachmeter::StatusNow() const {
  StatusView view;
  view.config = config_ ? config_->Current() : nullptr;
  view.status = board_->Snapshot();
  // Continuous probing's state is newer than anything a scrape left.
  auto merge = [&](StatusFamily family, std::vector<StatusRow> rows) {
    auto& by_target = view.status.rows[static_cast<size_t>(family)];
    for (auto& row : rows) {
      auto& by_address = by_target[{row.name, row.host}];
      by_address.erase(std::string());
      std::string address = row.address;
      by_address.insert_or_assign(std::move(address), std::move(row));
    }
  };
  merge(StatusFamily::kPing, pingMetrics_.ContinuousStatus());
  merge(StatusFamily::kTcp, tcpMetrics_.ContinuousStatus());
  merge(StatusFamily::kHttpGet, httpMetrics_.ContinuousStatus());
  return view;
}

void Reachmeter::Describe(const DescSink& sink) {
  pingMetrics_.Describe(sink);
  tcpMetrics_.Describe(sink);
  httpMetrics_.Describe(sink);
  mtrMetrics_.Describe(sink);
}

void Reachmeter::CollectThen(const MetricSink& sink, std::function<void()> done) {
  // One record for the whole collection: a reload installs a new record
  // (atomically, never changing the old one), and this collection finishes
  // on the one it started with.
  std::shared_ptr<const NetworkConfig> record = config_ ? config_->Current() : nullptr;
  if (!record) {
    if (logger_) logger_->Warn("Config is nil");
    return done();
  }
  // The families probe side by side: a slow family does not delay the
  // others, and the scrape lasts as long as the slowest of them. None holds
  // a thread while it waits.
  struct Scrape {
    Reachmeter* self;
    std::shared_ptr<const NetworkConfig> record;
    // The collection's lines are written together, all of them by its end.
    std::optional<StructuredLogger::Batch> batch;
    MetricSink sink;
    std::function<void()> done;
    std::atomic<int> left{0};

    void FamilyDone() {
      if (left.fetch_sub(1) != 1) return;
      self->pingMetrics_.CollectMetrics(sink);
      self->tcpMetrics_.CollectMetrics(sink);
      self->httpMetrics_.CollectMetrics(sink);
      self->mtrMetrics_.CollectMetrics(sink);
      batch.reset();
      auto finished = std::move(done);
      finished();
    }
  };
  auto scrape = std::make_shared<Scrape>();
  scrape->self = this;
  scrape->record = std::move(record);
  if (logger_) scrape->batch.emplace(*logger_);
  scrape->sink = sink;
  scrape->done = std::move(done);
  // One more until every family has started.
  scrape->left = 5;
  auto timed = [this, scrape](const char* family) {
    return [this, scrape, family, start = std::chrono::steady_clock::now()] {
      recordDuration(family, std::chrono::steady_clock::now() - start);
      scrape->FamilyDone();
    };
  };
  const NetworkConfig* config = scrape->record.get();
  pingMetrics_.Collect(config, timed("ping"));
  tcpMetrics_.Collect(config, timed("tcp"));
  httpMetrics_.Collect(config, timed("http_get"));
  mtrMetrics_.Collect(config, timed("mtr"));
  scrape->FamilyDone();
}

void Reachmeter::recordDuration(const char* family, Duration took) {
  std::lock_guard lock(durations_mu_);
  for (auto& [name, last] : durations_) {
    if (name == family) {
      last = took;
      return;
    }
  }
  durations_.emplace_back(family, took);
}

std::vector<std::pair<std::string, Duration>> Reachmeter::LastCollectDurations() const {
  std::lock_guard lock(durations_mu_);
  return durations_;
}

Status Reachmeter::Start() {
  if (logger_) logger_->Info("Starting network monitors...");
  auto engine = planner_->engine.lock();
  if (!config_ || !engine || !planner_->pool || planner_->started.exchange(true)) return {};
  planner_->loop = engine.get();
  engine->Post([p = planner_] { Planner::Tick(p); });
  return {};
}

std::shared_ptr<Reachmeter> NewReachmeter(std::shared_ptr<const StructuredLogger> logger,
                                          std::shared_ptr<SafeConfig> config,
                                          const ProbeContext& context) {
  return std::make_shared<Reachmeter>(std::move(logger), std::move(config), context);
}

}  // namespace reachmeter
