#pragma once

// The metric store of one family: metric definitions and the latest value of
// every series the family has ever set. Series are never removed.
//
// A scrape writes every new result, so writing a series that exists costs
// a hash lookup per label value and one of the label set, and no allocation
// (setSeries: one lookup of the label set for several metrics); the set
// holds the series' slot. Label values and label sets are interned: the
// series of one target share one copy of its labels (and they outlive the
// store for a snapshot that points to them). Each metric keeps
// its series in exposition order, so a scrape sorts nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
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

// Label values and label sets, each kept once and never freed while the pool
// lives. A set is an array of pointers to interned values (so the series of
// one target share its name, host and address however many sets carry them)
// followed by the series slot of each metric column it was made with; sets
// and values lie in large blocks, not one allocation each.
class LabelPool {
 public:
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  class Set {
   public:
    uint32_t size() const { return size_; }
    uint32_t columns() const { return columns_; }
    const std::string* const* values() const {
      return reinterpret_cast<const std::string* const*>(this + 1);
    }
    uint32_t* slots() { return reinterpret_cast<uint32_t*>(Values() + size_); }

   private:
    friend class LabelPool;
    Set(uint32_t size, uint32_t columns) : size_(size), columns_(columns) {}
    const std::string** Values() { return reinterpret_cast<const std::string**>(this + 1); }
    uint32_t size_;
    uint32_t columns_;
  };

  LabelPool() = default;
  LabelPool(const LabelPool&) = delete;
  LabelPool& operator=(const LabelPool&) = delete;

  // The set of `n` values, made (with `columns` empty slots) if new.
  Set* Intern(const std::string_view* values, size_t n, uint32_t columns);

 private:
  const std::string* InternValue(std::string_view value);
  void* Allocate(size_t bytes);
  static size_t HashSet(const std::string* const* values, size_t n);

  std::deque<std::string> values_;
  std::vector<const std::string*> value_index_;  // open addressing, a power of 2
  size_t value_count_ = 0;
  std::vector<Set*> set_index_;  // open addressing, a power of 2
  size_t set_count_ = 0;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  size_t block_used_ = 0;
};

struct metricInfo {
  std::shared_ptr<const Desc> desc;
  std::vector<std::string> labelNames;
  std::vector<uint32_t> labelOrder;  // indices of labelNames, sorted by name
  // Per series slot: its interned label set (values in labelNames order, so
  // a value containing "|" or anything else stays intact) and its value.
  std::vector<const LabelPool::Set*> labels;
  std::vector<double> values;
  std::vector<uint32_t> order;  // slots in exposition order
  // Where the metric's slot in a label set is kept: its column in the sets
  // of its label count, or, for a set made before the metric was (re)defined,
  // this map.
  uint32_t column = 0;
  std::unordered_map<const LabelPool::Set*, uint32_t> lateSlots;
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
  LabelPool::Set* internLocked(const std::string_view* values, size_t n);
  void setLocked(metricInfo& info, LabelPool::Set* set, double value);

  std::string prefix_;
  std::map<std::string, metricInfo> metrics_;
  std::shared_ptr<LabelPool> pool_;  // guarded by mutex_ for adding
  std::vector<uint32_t> columns_;    // by label count: metric columns defined so far
  mutable std::shared_mutex mutex_;
};

}  // namespace reachmeter
