#pragma once

// What the families share for continuous probing: the prober on the engine's
// loop, planned once the planner has resolved the targets, read by scrapes;
// the targets that did not resolve at the last plan; and the histogram they
// publish.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/collector.h"
#include "metrics/status_board.h"
#include "probe/latency_histogram.h"
#include "probe/probe_engine.h"
#include "probe/resolver.h"

namespace reachmeter {

// A histogram's classic buckets and its native form.
HistogramValue HistogramOf(const LatencyHistogram& h);

// The addresses of target hosts, as DestAddrs gives them, by host.
using ResolvedHosts = std::unordered_map<std::string, Result<std::vector<std::string>>>;

// What a family's continuous probing resolves under a configuration: its
// targets' hosts, each within `timeout`. No targets when it is off.
struct ContinuousLookup {
  std::vector<const Target*> targets;
  Duration timeout{};
};

// Resolves the hosts of `lookup` without waiting: `done` runs once with
// them, as DestAddrsManyThen's does. The targets are read before this
// returns.
void ResolveHostsThen(const ContinuousLookup& lookup, Resolver& resolver,
                      std::function<void(ResolvedHosts)> done);

// The addresses of `targets` in `resolved`, in configuration order; a target
// without any is logged ("Failed to resolve target") and copied to
// `unresolved`.
struct ResolvedAddress {
  const Target* target;
  std::string ip;
};
std::vector<ResolvedAddress> ResolveTargets(const std::vector<const Target*>& targets,
                                            const ResolvedHosts& resolved,
                                            const StructuredLogger& logger,
                                            std::vector<Target>& unresolved);

// `Prober` runs on an EchoTransport's thread, is made from one, and takes
// Plan(std::vector<Key>, Duration) there.
template <typename Prober, typename Key>
class ContinuousFamily {
 public:
  using Make = std::function<std::shared_ptr<Prober>(EchoTransport&)>;
  using Poster = std::function<void(std::function<void()>)>;

  // The prober runs on `transport`, and `post` runs a task on its thread; by
  // default (no transport) the engine and its loop.
  ContinuousFamily(Make make, std::shared_ptr<ProbeEngine> engine,
                   EchoTransport* transport = nullptr, Poster post = {})
      : make_(std::move(make)), transport_(transport), post_(std::move(post)) {
    if (transport_ == nullptr && engine) {
      transport_ = engine.get();
      post_ = [engine](std::function<void()> task) { engine->Post(std::move(task)); };
    }
  }

  // Probes `keys` every `interval` from now on; `configure` runs on the
  // prober's thread first. Safe from any thread.
  void Plan(std::vector<Key> keys, Duration interval, std::vector<Target> unresolved,
            std::function<void(Prober&)> configure = {}) {
    std::shared_ptr<Prober> prober;
    Poster post;
    {
      std::lock_guard lock(mu_);
      if (!prober_) prober_ = make_(*transport_);
      prober = prober_;
      post = post_;
      on_ = true;
      unresolved_ = std::move(unresolved);
    }
    post([prober, keys = std::move(keys), interval, configure = std::move(configure)]() mutable {
      if (configure) configure(*prober);
      prober->Plan(std::move(keys), interval);
    });
  }

  // Stops probing; the states of its keys go with them.
  void Stop() {
    std::shared_ptr<Prober> prober;
    Poster post;
    {
      std::lock_guard lock(mu_);
      if (!prober_) return;
      prober = prober_;
      post = post_;
      on_ = false;
      unresolved_.clear();
    }
    post([prober] { prober->Plan({}, std::chrono::seconds(1)); });
  }

  // The prober while probing is on, else null.
  std::shared_ptr<Prober> Active() const {
    std::lock_guard lock(mu_);
    return on_ ? prober_ : nullptr;
  }
  // A status row for each key of the probing that is on (none while it is
  // off): `row_of(key, state)` with the state's lock held, then the state's
  // recent outcomes. For probers whose states keep `mu` and `recent`.
  template <typename RowOf>
  std::vector<StatusRow> StatusRows(RowOf row_of) const {
    std::vector<StatusRow> rows;
    auto prober = Active();
    if (!prober) return rows;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [key, state] : prober->States()) {
      std::lock_guard lock(state->mu);
      StatusRow row = row_of(key, *state);
      row.recent = state->recent.Read(now);
      row.window = state->recent.Span(now);
      rows.push_back(std::move(row));
    }
    return rows;
  }
  // The targets that did not resolve at the last plan.
  std::vector<Target> UnresolvedTargets() const {
    std::lock_guard lock(mu_);
    return unresolved_;
  }
  // The transport's clock; only once a plan was made.
  EchoTransport::Clock::time_point Now() const {
    std::lock_guard lock(mu_);
    return transport_->Now();
  }

 private:
  Make make_;
  EchoTransport* transport_;
  Poster post_;
  mutable std::mutex mu_;
  std::shared_ptr<Prober> prober_;
  bool on_ = false;
  std::vector<Target> unresolved_;
};

}  // namespace reachmeter
