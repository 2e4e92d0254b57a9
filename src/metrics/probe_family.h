#pragma once

// What the four families (ping, TCP, HTTP GET, MTR) share: the store of
// their series, the context they probe with, the status board they keep
// outcomes on, and the set-up of a scrape's pipeline.
//
// Each family has the same shape: made from a logger and a context (and
// what replaces the context's engine in tests), it probes in
// Collect(config, done), or, with the section's `continuous`, publishes what
// its background probes have seen without waiting for any. `done` runs once
// the results are written (at once when nothing is probed), on the calling
// thread or one of the work pool's; `config` stays valid until then.
// CollectMetrics publishes the store and the series of continuous probing,
// and PlanContinuous starts, re-plans or stops that probing.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/work_pool.h"
#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "metrics/family_pipeline.h"
#include "metrics/status_board.h"
#include "probe/probe_context.h"
#include "probe/probe_engine.h"
#include "probe/resolver.h"

namespace reachmeter {

class ProbeFamily : public baseMetrics {
 public:
  // The store's metrics, then those of continuous probing.
  void Describe(const DescSink& sink) const;

  // Where outcomes are kept for the status page; set before the first
  // Collect or plan.
  void SetStatusBoard(std::shared_ptr<StatusBoard> board) { board_ = std::move(board); }

 protected:
  ProbeFamily(std::string prefix, std::shared_ptr<const StructuredLogger> logger,
              const ProbeContext& context);

  // Describes a metric that only continuous probing publishes.
  std::shared_ptr<const Desc> addContinuousDesc(Desc desc);

  // Runs a task on the engine's loop.
  std::function<void(std::function<void()>)> PostOnEngine() const;

  // A scrape's pipeline, logging with the family's logger and working on its
  // pool; its targets are not resolved.
  template <typename R>
  std::shared_ptr<FamilyPipeline<R>> NewPipeline() const;
  // One that resolves its targets with the family's resolver, waiting up to
  // `timeout`, and keeps those that do not resolve on the status board as
  // `shown_as`.
  template <typename R>
  std::shared_ptr<FamilyPipeline<R>> NewPipeline(Duration timeout, StatusFamily shown_as) const;

  // What ends a scrape's pipeline: the gauge of active targets gets `count`,
  // then `done` runs.
  std::function<void()> CountTargetsThen(double count, std::function<void()> done);

  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<ProbeEngine> engine_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<WorkPool> work_pool_;
  std::shared_ptr<StatusBoard> board_;

 private:
  std::vector<std::shared_ptr<const Desc>> continuous_descs_;
};

template <typename R>
std::shared_ptr<FamilyPipeline<R>> ProbeFamily::NewPipeline() const {
  auto pipeline = std::make_shared<FamilyPipeline<R>>();
  pipeline->logger = logger_.get();
  pipeline->pool = work_pool_.get();
  return pipeline;
}

template <typename R>
std::shared_ptr<FamilyPipeline<R>> ProbeFamily::NewPipeline(Duration timeout,
                                                            StatusFamily shown_as) const {
  auto pipeline = NewPipeline<R>();
  pipeline->resolver = resolver_.get();
  pipeline->resolve_timeout = timeout;
  pipeline->note_unresolved = [this, shown_as](const Target& target, const std::string& reason) {
    if (!board_) return;
    board_->Set(shown_as, UnresolvedStatusRow(target.Name, target.Host, reason,
                                              std::chrono::system_clock::now()));
  };
  return pipeline;
}

}  // namespace reachmeter
