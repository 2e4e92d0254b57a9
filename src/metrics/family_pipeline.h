#pragma once

// What every family does on a scrape: select its targets, resolve them,
// plan against the result cache, run what the cache does not answer (all at
// once), and write the results in configuration order. A family supplies
// only "probe one address" and "write one result".

#include <algorithm>
#include <condition_variable>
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
// the order it writes them.
template <typename R>
struct WrittenResults {
  struct Entry {
    std::string name, host, ip;
    std::shared_ptr<const R> result;  // kept, so that its address is not reused
  };
  std::mutex mu;  // held while a run writes
  std::vector<Entry> entries;
};

template <typename R>
struct FamilyPipeline {
  using ResultPtr = std::shared_ptr<const R>;
  using Done = std::function<void(ResultPtr)>;

  const StructuredLogger* logger = nullptr;
  // Null: targets are not resolved, and each is probed once with its host
  // text as the address (an HTTP GET's URL).
  Resolver* resolver = nullptr;
  Duration resolve_timeout{0};

  // Results younger than the cache's TTL are reused, with these debug lines
  // ("Using cached ... result" and "Executing ..."). Null: always probe.
  ResultCache<R>* cache = nullptr;
  const char* cached_message = nullptr;
  const char* executing_message = nullptr;

  // Starts probing one address of a target; `done` runs once, from any
  // thread, possibly before `probe` returns. Every probe of a scrape starts
  // at once from the calling thread.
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

  void Run(const std::vector<const Target*>& targets) const;
};

template <typename R>
void FamilyPipeline<R>::Run(const std::vector<const Target*>& targets) const {
  std::vector<std::string> hosts;
  hosts.reserve(targets.size());
  for (const Target* t : targets) hosts.push_back(t->Host);
  std::vector<Result<std::vector<std::string>>> addrs;
  if (resolver != nullptr) {
    addrs = DestAddrsMany(hosts, *resolver, resolve_timeout);
  } else {
    for (auto& host : hosts) addrs.push_back(std::vector<std::string>{std::move(host)});
  }

  // Plan, in configuration order, which addresses the cache answers and which
  // need a run, logging as a walk one address at a time would. A key met
  // again later in the same scrape takes that run's result, as the entry
  // just stored would give it.
  // Addresses point into `addrs`; only a run still to be done keeps its key.
  struct Address {
    const Target* target;
    const std::string* ip;
    size_t run;  // index into `runs`
  };
  struct Planned {
    const Target* target;
    const std::string* ip;
    std::string key;
    ResultPtr result;
  };
  std::vector<Address> addresses;
  std::vector<Planned> runs;
  addresses.reserve(targets.size());
  runs.reserve(targets.size());
  std::map<std::string, size_t> run_of_key;
  std::string key;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = *targets[i];
    if (!addrs[i] || addrs[i]->empty()) {
      SlogValue err;  // the logger's null value when the list was merely empty
      if (!addrs[i]) err = SlogValue(addrs[i].error());
      logger->Warn("Failed to resolve target", {{"host", target.Host}, {"error", err}});
      if (note_unresolved) note_unresolved(target, addrs[i] ? "" : addrs[i].error().message);
      continue;
    }
    for (const auto& ip : *addrs[i]) {
      key.assign(target.Name).append("_").append(ip);
      if (cache != nullptr && !run_of_key.empty()) {
        if (auto planned = run_of_key.find(key); planned != run_of_key.end()) {
          logger->Debug(cached_message, {{"target", target.Name}, {"ip", ip}});
          addresses.push_back({&target, &ip, planned->second});
          continue;
        }
      }
      ResultPtr cached = cache != nullptr ? cache->Get(key) : nullptr;
      if (cache != nullptr) {
        if (cached) {
          logger->Debug(cached_message, {{"target", target.Name}, {"ip", ip}});
        } else {
          logger->Debug(executing_message, {{"target", target.Name}, {"ip", ip}});
          run_of_key[key] = runs.size();
        }
      }
      addresses.push_back({&target, &ip, runs.size()});
      runs.push_back({&target, &ip, cached ? std::string() : key, std::move(cached)});
    }
  }

  // Run every address that needs it, all at once.
  std::vector<size_t> pending;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].result) pending.push_back(i);
  }
  auto store = [&](size_t i, ResultPtr result) {
    if (cache != nullptr) cache->Set(runs[i].key, result);
    runs[i].result = std::move(result);
  };
  {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = pending.size();
    for (size_t i : pending) {
      probe(*runs[i].target, *runs[i].ip, [&, i](ResultPtr r) {
        std::lock_guard lock(mu);
        store(i, std::move(r));
        if (--left == 0) cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return left == 0; });
  }

  // Write in configuration order.
  std::unique_lock<std::mutex> written_lock;
  if (written != nullptr) written_lock = std::unique_lock(written->mu);
  size_t next = 0, place = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = *targets[i];
    if (!addrs[i] || addrs[i]->empty()) {
      if (write_unresolved) write_unresolved(target);
      continue;
    }
    for (; next < addresses.size() && addresses[next].target == &target; ++next) {
      const std::string& ip = *addresses[next].ip;
      const ResultPtr& result = runs[addresses[next].run].result;
      if (written != nullptr) {
        auto& entries = written->entries;
        if (place < entries.size()) {
          auto& e = entries[place++];
          if (e.result == result && e.ip == ip && e.name == target.Name && e.host == target.Host) {
            if (unchanged) unchanged(target, ip, *result);
            continue;
          }
          e = {target.Name, target.Host, ip, result};
        } else {
          entries.push_back({target.Name, target.Host, ip, result});
          ++place;
        }
      }
      write(target, ip, *result);
    }
  }
  if (written != nullptr) written->entries.resize(place);
}

}  // namespace reachmeter
