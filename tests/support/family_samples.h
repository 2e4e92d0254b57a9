#pragma once

// Helpers for tests that drive one metric family in-process.
//
//   auto resolver = std::make_shared<TableResolver>();
//   resolver->names["h.test"] = {"127.0.0.1"};
//   family.Collect(&config);
//   Series got = Collected(family);   // got["ping_status{a,b,c}"]

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/network_config.h"
#include "metrics/collector.h"
#include "probe/resolver.h"

namespace reachmeter::testing {

// Names resolve from a fixed table and IP literals to themselves; anything
// else fails as "no such host". Nothing leaves the process.
class TableResolver : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> names;

  Result<std::vector<std::string>> LookupIP(const std::string& host, Duration) override {
    if (auto ip = CanonicalIP(host)) return std::vector<std::string>{*ip};
    auto it = names.find(host);
    if (it == names.end()) return MakeError("lookup " + host + ": no such host");
    return it->second;
  }
};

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
