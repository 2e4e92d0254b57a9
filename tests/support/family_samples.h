#pragma once

// Helpers for tests that drive one metric family in-process.
//
//   auto resolver = std::make_shared<TableResolver>();
//   resolver->names["h.test"] = {"127.0.0.1"};
//   testing::CollectNow(family, &config);
//   Series got = Collected(family);   // got["ping_status{a,b,c}"]

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/network_config.h"
#include "metrics/collector.h"
#include "metrics/families.h"
#include "probe/ip_address.h"
#include "probe/resolver.h"
#include "support/serial_resolver.h"

namespace reachmeter::testing {

// Names resolve from a fixed table and IP literals to themselves; anything
// else fails as "Domain name not found", as c-ares says. Nothing leaves the process.
class TableResolver : public SerialResolver {
 public:
  std::map<std::string, std::vector<std::string>> names;

  Result<std::vector<std::string>> LookupIP(const std::string& host, Duration) override {
    if (auto ip = CanonicalIP(host)) return std::vector<std::string>{*ip};
    auto it = names.find(host);
    if (it == names.end()) return MakeError("lookup " + host + ": Domain name not found");
    return it->second;
  }
};

// The families start every probe of a scrape at once and take results from
// callbacks. These adapt a test's blocking runner: Sync* answers before the
// call returns, Threaded* runs each call on a thread of its own, so that a
// test can hold many in flight.
using BlockingPing = std::function<PingResult(const std::string& host, const std::string& address,
                                              Duration timeout, int64_t count)>;
using BlockingTrace = std::function<MtrResult(const std::string& address, Duration timeout,
                                              int64_t max_hops, int64_t count)>;

inline PingMetrics::Runner SyncPing(BlockingPing fn) {
  return [fn](const std::string& host, const std::string& address, Duration timeout, int64_t count,
              std::function<void(Result<PingResult>)> done) {
    done(fn(host, address, timeout, count));
  };
}
inline PingMetrics::Runner ThreadedPing(BlockingPing fn) {
  return [fn](const std::string& host, const std::string& address, Duration timeout, int64_t count,
              std::function<void(Result<PingResult>)> done) {
    std::thread([=] { done(fn(host, address, timeout, count)); }).detach();
  };
}
inline MTRMetrics::Runner SyncTrace(BlockingTrace fn) {
  return [fn](const std::string& address, Duration timeout, int64_t max_hops, int64_t count,
              std::function<void(MtrResult)> done) { done(fn(address, timeout, max_hops, count)); };
}
inline MTRMetrics::Runner ThreadedTrace(BlockingTrace fn) {
  return [fn](const std::string& address, Duration timeout, int64_t max_hops, int64_t count,
              std::function<void(MtrResult)> done) {
    std::thread([=] { done(fn(address, timeout, max_hops, count)); }).detach();
  };
}

// A ping result whose echoes were answered in `ms` milliseconds each (none:
// lost).
inline PingResult PingAnswers(const std::string& address, std::vector<std::optional<int>> ms) {
  std::vector<Duration> times;
  for (const auto& m : ms) {
    if (m) times.push_back(std::chrono::milliseconds(*m));
  }
  return PingResultOf("", address, static_cast<int64_t>(ms.size()), times);
}

inline Target MakeTarget(std::string name, std::string host, std::string type) {
  Target t;
  t.Name = std::move(name);
  t.Host = std::move(host);
  t.Type = std::move(type);
  return t;
}

// Collected samples keyed by full name and label values ("ping_status{a,b,c}").
using Series = std::map<std::string, double>;

template <typename Family>
Series Collected(const Family& family) {
  Series out;
  family.CollectMetrics([&](ConstMetric s) {
    std::string key = s.desc->fq_name + "{";
    for (size_t i = 0; i < s.label_values.size(); ++i) key += (i ? "," : "") + s.label_values[i];
    out[key + "}"] = s.value;
  });
  return out;
}

}  // namespace reachmeter::testing
