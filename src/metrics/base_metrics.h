#pragma once

// The metric store of one family: metric definitions and the latest value of
// every series the family has ever set. Series are never removed.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "metrics/collector.h"

namespace reachmeter {

using Labels = std::map<std::string, std::string>;

struct metricInfo {
  std::shared_ptr<const Desc> desc;
  std::vector<std::string> labelNames;
  // Keyed by the label values themselves, so a value containing "|" (or
  // anything else) stays intact and never collides with another series.
  std::map<std::vector<std::string>, double> values;
};

class baseMetrics {
 public:
  explicit baseMetrics(std::string prefix) : prefix_(std::move(prefix)) {}

  // Defines (or redefines, dropping its series) the metric prefix_name.
  void addMetric(const std::string& name, const std::string& help,
                 std::vector<std::string> labelNames);

  // Sets one series of `name`. Label names missing from `labels` (or a null
  // `labels`) take the empty value; extra entries are ignored; an undefined
  // `name` is ignored.
  void setMetricWithLabels(const std::string& name, const Labels* labels, double value);
  void setMetricWithLabels(const std::string& name, const Labels& labels, double value) {
    setMetricWithLabels(name, &labels, value);
  }

  // Splits a "|"-joined series key: "" gives no values, "a||c" gives a, "", c.
  static std::vector<std::string> keyToLabels(const std::string& key);

  // Both hold the read lock for the whole walk.
  void Describe(const DescSink& sink) const;
  void Collect(const MetricSink& sink) const;

  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  std::map<std::string, metricInfo> metrics_;
  mutable std::shared_mutex mutex_;
};

}  // namespace reachmeter
