#pragma once

// The metric store of one family: metric definitions and the latest value of
// every series the family has ever set. Series are never removed.
//
// A scrape writes every new result, so writing a series that exists costs
// two hash lookups and no allocation (setSeries: one lookup of the label set
// for several metrics). The label values of a series are
// interned: the series of one target share one copy of its labels (and they
// outlive the store for a snapshot that points to them). Each metric keeps
// its series in exposition order, so a scrape sorts nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/collector.h"

namespace reachmeter {

using Labels = std::map<std::string, std::string>;

// Label value lists, one copy each, never freed while the pool lives.
class LabelPool {
 public:
  using Values = std::vector<std::string>;
  const Values* Find(const std::string_view* values, size_t n, size_t hash) const;
  const Values* Add(const std::string_view* values, size_t n, size_t hash);
  static size_t Hash(const std::string_view* values, size_t n);

 private:
  std::unordered_multimap<size_t, std::unique_ptr<const Values>> sets_;
};

struct metricInfo {
  std::shared_ptr<const Desc> desc;
  std::vector<std::string> labelNames;
  std::vector<uint32_t> labelOrder;  // indices of labelNames, sorted by name
  // Per series slot: its interned label values (in labelNames order, so a
  // value containing "|" or anything else stays intact) and its value.
  std::vector<const LabelPool::Values*> labels;
  std::vector<double> values;
  std::vector<uint32_t> order;  // slots in exposition order
  std::unordered_map<const LabelPool::Values*, uint32_t> slots;
};

class baseMetrics {
 public:
  explicit baseMetrics(std::string prefix)
      : prefix_(std::move(prefix)), pool_(std::make_shared<LabelPool>()) {}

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

  // A defined metric, for writes that skip the lookup by name; empty for an
  // undefined name. It stays valid while its store lives, a redefinition
  // included.
  class MetricId {
   public:
    MetricId() = default;
    explicit operator bool() const { return info_ != nullptr; }

   private:
    friend class baseMetrics;
    explicit MetricId(metricInfo* info) : info_(info) {}
    metricInfo* info_ = nullptr;
  };
  MetricId metricId(const std::string& name);

  // One value of a setSeries write.
  struct SeriesValue {
    MetricId metric;  // empty: skipped
    double value;
  };
  // Sets the series of one label set in each metric of `writes`: `values`
  // are in the metrics' label name order, and a metric with another number
  // of labels is skipped. The label set is looked up once for all of them,
  // and no map of labels is built.
  void setSeries(std::span<const std::string_view> values, std::span<const SeriesValue> writes);

  // Both hold the read lock for the whole walk. Into a snapshot, Collect
  // sends each metric's series as they are kept (values copied, labels
  // pointed to), so that encoding needs no lock.
  void Describe(const DescSink& sink) const;
  void Collect(const MetricSink& sink) const;

  const std::string& prefix() const { return prefix_; }

 private:
  // Both with the write lock held.
  const LabelPool::Values* internLocked(const std::string_view* values, size_t n);
  void setLocked(metricInfo& info, const LabelPool::Values* set, double value);

  std::string prefix_;
  std::map<std::string, metricInfo> metrics_;
  std::shared_ptr<LabelPool> pool_;  // guarded by mutex_ for adding
  mutable std::shared_mutex mutex_;
};

}  // namespace reachmeter
