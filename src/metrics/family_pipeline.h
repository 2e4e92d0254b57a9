#pragma once

// What every family does on a scrape: select its targets, resolve them,
// plan against the result cache, run what the cache does not answer (all at
// once), and write the results in configuration order as they come in. A
// family supplies only "probe one address" and "write one result". No thread
// waits: the lookups and the probes run on the engine's loop, and planning
// and writing on the work pool.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/result_cache.h"
#include "common/work_pool.h"
#include "probe/resolver.h"

namespace reachmeter {

// The targets of `config` whose type is one of `types`, in configuration order.
inline std::vector<const Target*> TargetsOfTypes(const NetworkConfig& config,
                                                 std::initializer_list<std::string_view> types) {
  std::vector<const Target*> targets;
  for (const Target& target : config.Targets) {
    if (std::find(types.begin(), types.end(), target.Type) != types.end()) {
      targets.push_back(&target);
    }
  }
  return targets;
}

// What a family's pipeline wrote in its last runs, address by address in
// the order it writes them. One run at a time uses it; a run that overlaps
// it writes everything, and the entries are dropped once both have ended, as
// they no longer say what the store holds.
template <typename R>
struct WrittenResults {
  struct Entry {
    std::string name, host, ip;
    std::shared_ptr<const R> result;  // kept, so that its address is not reused
  };
  std::mutex mu;
  bool in_use = false;   // a run is using the entries
  bool overlap = false;  // another run wrote while it did
  std::vector<Entry> entries;
};

template <typename R>
struct FamilyPipeline : std::enable_shared_from_this<FamilyPipeline<R>> {
  using ResultPtr = std::shared_ptr<const R>;
  using Done = std::function<void(ResultPtr)>;
  using Task = std::function<void()>;

  const StructuredLogger* logger = nullptr;
  // Null: targets are not resolved, and each is probed once with its host
  // text as the address (an HTTP GET's URL).
  Resolver* resolver = nullptr;
  Duration resolve_timeout{0};
  // Plans the probes and writes their results off the engine's thread.
  WorkPool* pool = nullptr;

  // Results younger than the cache's TTL are reused, with these debug lines
  // ("Using cached ... result" and "Executing ..."). Null: always probe.
  ResultCache<R>* cache = nullptr;
  const char* cached_message = nullptr;
  const char* executing_message = nullptr;

  // Runs a task on the thread the probes start on (the engine's loop): every
  // probe of a run starts in one task. Null: they start on the pool's thread.
  std::function<void(Task)> post_probes;
  // Starts probing one address of a target; `done` runs once, from any
  // thread, possibly before `probe` returns.
  std::function<void(const Target&, const std::string& address, Done done)> probe;

  // Writes the result of one address.
  std::function<void(const Target&, const std::string& address, const R&)> write;
  // Optional: what earlier runs wrote. An address that has the same target
  // name, host and result object as the one written at its place in the
  // last run keeps the series written then: `unchanged` runs instead of
  // `write` (for the lines it logs), if set. Only for a family whose series
  // of an address depend on nothing else, and that writes them only
  // through this pipeline while it uses this.
  WrittenResults<R>* written = nullptr;
  std::function<void(const Target&, const std::string& address, const R&)> unchanged;
  // Writes what a target that did not resolve publishes, if anything.
  std::function<void(const Target&)> write_unresolved;
  // Told, as it is logged, why a target did not resolve (empty: no address).
  std::function<void(const Target&, const std::string& reason)> note_unresolved;

  // Resolves, plans, probes and writes `targets` (which, and the pipeline,
  // stay valid until then); `done` runs once everything is written, on a
  // thread of the work pool.
  void Run(std::vector<const Target*> targets, Task done) const;

 private:
  struct State;
};

template <typename R>
struct FamilyPipeline<R>::State
    : std::enable_shared_from_this<typename FamilyPipeline<R>::State> {
  // What one address needs: the run whose result it writes, if resolved.
  struct Item {
    const Target* target;
    const std::string* ip;  // null: the target did not resolve
    size_t run;
  };
  struct Planned {
    const Target* target;
    const std::string* ip;
    std::string key;
    ResultPtr result;
  };

  std::shared_ptr<const FamilyPipeline> pipeline;
  std::vector<const Target*> targets;
  Task done;
  std::vector<Result<std::vector<std::string>>> addrs;
  std::vector<Item> items;   // in configuration order
  std::vector<Planned> runs;
  bool owns_written = false;

  std::mutex mu;
  size_t cursor = 0;        // items before it are written
  bool writing = false;     // a drain is queued or running
  size_t place = 0;         // in written->entries

  void Resolved(std::vector<Result<std::vector<std::string>>> found);
  void Plan();
  void Complete(size_t run, ResultPtr result);
  bool ReadyLocked(size_t item) const {
    return items[item].ip == nullptr || runs[items[item].run].result != nullptr;
  }
  void Drain();
  void WriteOne(const Item& item);
  void Finish();
};

template <typename R>
void FamilyPipeline<R>::Run(std::vector<const Target*> targets, Task done) const {
  auto state = std::make_shared<State>();
  state->pipeline = this->shared_from_this();
  state->targets = std::move(targets);
  state->done = std::move(done);
  if (resolver == nullptr) {
    std::vector<Result<std::vector<std::string>>> addrs;
    addrs.reserve(state->targets.size());
    for (const Target* t : state->targets) addrs.push_back(std::vector<std::string>{t->Host});
    state->Resolved(std::move(addrs));
    return;
  }
  std::vector<std::string> hosts;
  hosts.reserve(state->targets.size());
  for (const Target* t : state->targets) hosts.push_back(t->Host);
  DestAddrsManyThen(hosts, *resolver, resolve_timeout,
                    [state](std::vector<Result<std::vector<std::string>>> found) {
                      state->Resolved(std::move(found));
                    });
}

template <typename R>
void FamilyPipeline<R>::State::Resolved(std::vector<Result<std::vector<std::string>>> found) {
  addrs = std::move(found);
  // Off the resolver's (the engine's) thread.
  pipeline->pool->Post([self = this->shared_from_this()] { self->Plan(); });
}

template <typename R>
void FamilyPipeline<R>::State::Plan() {
  const FamilyPipeline& p = *pipeline;
  // Plan, in configuration order, which addresses the cache answers and which
  // need a run, logging as a walk one address at a time would. A key met
  // again later in the same scrape takes that run's result, as the entry
  // just stored would give it. Only a run still to be done keeps its key.
  items.reserve(targets.size());
  runs.reserve(targets.size());
  std::map<std::string, size_t> run_of_key;
  std::string key;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = *targets[i];
    if (!addrs[i] || addrs[i]->empty()) {
      SlogValue err;  // the logger's null value when the list was merely empty
      if (!addrs[i]) err = SlogValue(addrs[i].error());
      p.logger->Warn("Failed to resolve target", {{"host", target.Host}, {"error", err}});
      if (p.note_unresolved) p.note_unresolved(target, addrs[i] ? "" : addrs[i].error().message);
      items.push_back({&target, nullptr, 0});
      continue;
    }
    for (const auto& ip : *addrs[i]) {
      key.assign(target.Name).append("_").append(ip);
      if (p.cache != nullptr && !run_of_key.empty()) {
        if (auto planned = run_of_key.find(key); planned != run_of_key.end()) {
          p.logger->Debug(p.cached_message, {{"target", target.Name}, {"ip", ip}});
          items.push_back({&target, &ip, planned->second});
          continue;
        }
      }
      ResultPtr cached = p.cache != nullptr ? p.cache->Get(key) : nullptr;
      if (p.cache != nullptr) {
        if (cached) {
          p.logger->Debug(p.cached_message, {{"target", target.Name}, {"ip", ip}});
        } else {
          p.logger->Debug(p.executing_message, {{"target", target.Name}, {"ip", ip}});
          run_of_key[key] = runs.size();
        }
      }
      items.push_back({&target, &ip, runs.size()});
      runs.push_back({&target, &ip, cached ? std::string() : key, std::move(cached)});
    }
  }

  if (p.written != nullptr) {
    std::lock_guard lock(p.written->mu);
    if (!p.written->in_use) {
      p.written->in_use = true;
      owns_written = true;
    }
  }

  std::vector<size_t> pending;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].result) pending.push_back(i);
  }
  // What the cache answered (and unresolved targets) may be written now.
  {
    std::lock_guard lock(mu);
    writing = true;
  }
  Drain();
  if (pending.empty()) return;
  // Every address that needs it runs, all at once, started in one task.
  auto start = [self = this->shared_from_this(), pending = std::move(pending)] {
    for (size_t i : pending) {
      self->pipeline->probe(*self->runs[i].target, *self->runs[i].ip,
                            [self, i](ResultPtr r) { self->Complete(i, std::move(r)); });
    }
  };
  if (p.post_probes) {
    p.post_probes(std::move(start));
  } else {
    start();
  }
}

template <typename R>
void FamilyPipeline<R>::State::Complete(size_t run, ResultPtr result) {
  if (pipeline->cache != nullptr) pipeline->cache->Set(runs[run].key, result);
  bool drain = false;
  {
    std::lock_guard lock(mu);
    runs[run].result = std::move(result);
    if (!writing && cursor < items.size() && ReadyLocked(cursor)) {
      writing = true;
      drain = true;
    }
  }
  // Writing is off the thread that completes probes (the engine's).
  if (drain) pipeline->pool->Post([self = this->shared_from_this()] { self->Drain(); });
}

// Writes every item whose predecessors in configuration order are written,
// then hands back the writing; the last item finishes the run.
template <typename R>
void FamilyPipeline<R>::State::Drain() {
  for (;;) {
    size_t from, to;
    {
      std::lock_guard lock(mu);
      from = cursor;
      to = cursor;
      while (to < items.size() && ReadyLocked(to)) ++to;
      cursor = to;
      if (from == to && to < items.size()) {
        writing = false;
        return;
      }
    }
    for (size_t i = from; i < to; ++i) WriteOne(items[i]);
    // Writing stays taken: nothing is left to write.
    if (to == items.size()) return Finish();
  }
}

template <typename R>
void FamilyPipeline<R>::State::WriteOne(const Item& item) {
  const FamilyPipeline& p = *pipeline;
  const Target& target = *item.target;
  if (item.ip == nullptr) {
    if (p.write_unresolved) p.write_unresolved(target);
    return;
  }
  const std::string& ip = *item.ip;
  const ResultPtr& result = runs[item.run].result;
  if (owns_written) {
    std::lock_guard lock(p.written->mu);
    auto& entries = p.written->entries;
    if (place < entries.size()) {
      auto& e = entries[place++];
      if (e.result == result && e.ip == ip && e.name == target.Name && e.host == target.Host) {
        if (p.unchanged) p.unchanged(target, ip, *result);
        return;
      }
      e = {target.Name, target.Host, ip, result};
    } else {
      entries.push_back({target.Name, target.Host, ip, result});
      ++place;
    }
  }
  p.write(target, ip, *result);
}

template <typename R>
void FamilyPipeline<R>::State::Finish() {
  const FamilyPipeline& p = *pipeline;
  if (p.written != nullptr) {
    std::lock_guard lock(p.written->mu);
    if (owns_written) {
      p.written->entries.resize(place);
      p.written->in_use = false;
      if (p.written->overlap) p.written->entries.clear();
      p.written->overlap = false;
    } else if (p.written->in_use) {
      p.written->overlap = true;
    } else {
      p.written->entries.clear();
    }
  }
  Task finished = std::move(done);
  finished();
}

}  // namespace reachmeter
