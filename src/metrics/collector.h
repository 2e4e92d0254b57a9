#pragma once

// The metrics data model that collectors speak: descriptors, constant gauge
// samples, collectors with describe and collect, and the registry that
// gathers them into families for exposition.

#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/metric_family.h>

#include "common/error.h"

namespace reachmeter {

struct Desc {
  std::string fq_name;
  std::string help;
  std::vector<std::string> label_names;  // variable labels, in order
  // Gauge for every probe family; the process CPU time is a counter.
  prometheus::MetricType type = prometheus::MetricType::Gauge;
};

// A sparse exponential histogram as the protobuf exposition carries it
// (schema, zero bucket, spans of populated buckets with delta-coded counts);
// the client library's data model has no place for one.
struct NativeHistogram {
  int32_t schema = 0;
  double zero_threshold = 0;
  uint64_t zero_count = 0;
  struct Span {
    int32_t offset = 0;  // from the end of the previous span (the first: the index)
    uint32_t length = 0;
  };
  std::vector<Span> positive_spans;
  std::vector<int64_t> positive_deltas;  // the first count, then differences
};

struct HistogramValue {
  uint64_t count = 0;
  double sum = 0;
  // Cumulative counts by upper bound, ascending, without +Inf (that is `count`).
  std::vector<std::pair<double, uint64_t>> buckets;
  std::optional<NativeHistogram> native;
};

// A constant sample of its descriptor's type; a histogram's value is in
// `histogram`.
struct ConstMetric {
  ConstMetric() = default;
  ConstMetric(std::shared_ptr<const Desc> d, double v, std::vector<std::string> values,
              std::shared_ptr<const HistogramValue> h = nullptr)
      : desc(std::move(d)), value(v), label_values(std::move(values)), histogram(std::move(h)) {}

  std::shared_ptr<const Desc> desc;
  double value = 0;
  std::vector<std::string> label_values;  // in label_names order
  std::shared_ptr<const HistogramValue> histogram;
};

// The native parts of gathered histograms, by family name, then by the
// series' index in the family.
using NativeHistograms = std::map<std::string, std::map<size_t, NativeHistogram>>;

using DescSink = std::function<void(const std::shared_ptr<const Desc>&)>;

// One series as the encoders read it: its label values (in its family's
// label_names order), its value, and, for a histogram, the histogram. What
// the pointers point to is kept alive by the snapshot that holds the series.
struct SeriesRef {
  const std::string* label_values = nullptr;
  double value = 0;
  const HistogramValue* histogram = nullptr;
  // A store's series point to each interned value instead (label_values is
  // then null).
  const std::string* const* interned_values = nullptr;

  static SeriesRef Interned(const std::string* const* values, double value) {
    return SeriesRef{nullptr, value, nullptr, values};
  }
  // The value of label i, in label_names order.
  const std::string& label(size_t i) const {
    return interned_values != nullptr ? *interned_values[i] : label_values[i];
  }
};

// What one collector sent in one collection. Stores send their series as
// they keep them (in exposition order, pointing into their interned label
// sets); anything else arrives as constant metrics, kept here.
class SnapshotPart {
 public:
  // A constant metric; an invalid one (no descriptor, a wrong count of label
  // values, a value of the wrong kind) fails the collection.
  void Add(ConstMetric m);
  // Series of one metric, unique and already in exposition order; `keep`
  // holds what they point to.
  void AddSorted(std::shared_ptr<const Desc> desc, std::vector<SeriesRef> series,
                 std::shared_ptr<const void> keep);

  struct Run {
    std::shared_ptr<const Desc> desc;
    std::vector<SeriesRef> series;
    bool sorted = false;
  };
  std::vector<Run>& runs() { return runs_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  std::vector<Run> runs_;
  std::deque<ConstMetric> owned_;
  std::vector<std::shared_ptr<const void>> keep_;
  std::optional<Error> error_;
};

// Where a collector sends its samples: a function, or the snapshot part of a
// collection through the registry.
class MetricSink {
 public:
  MetricSink() = default;
  template <typename F>
    requires(!std::same_as<std::decay_t<F>, MetricSink> && std::invocable<F&, ConstMetric>)
  MetricSink(F&& fn) : fn_(std::forward<F>(fn)) {}  // NOLINT: implicit on purpose
  explicit MetricSink(SnapshotPart* part) : part_(part) {}

  void operator()(ConstMetric m) const {
    if (part_ != nullptr) {
      part_->Add(std::move(m));
    } else {
      fn_(std::move(m));
    }
  }
  // Null unless the samples go into a snapshot.
  SnapshotPart* part() const { return part_; }

 private:
  std::function<void(ConstMetric)> fn_;
  SnapshotPart* part_ = nullptr;
};

// A family ready for exposition.
struct FamilySnapshot {
  std::shared_ptr<const Desc> desc;
  std::vector<uint32_t> label_order;  // indices of desc->label_names, sorted by name
  std::vector<SeriesRef> series;      // in exposition order
};

// One collection of every registered collector: families in exposition
// order, and what their series point to.
struct MetricsSnapshot {
  std::vector<FamilySnapshot> families;
  std::vector<std::unique_ptr<SnapshotPart>> parts;
  std::vector<std::shared_ptr<const void>> keep;
};

// A collector overrides one of the two ways to collect: Collect, which sends
// every sample before it returns, or CollectThen, for one that waits for
// something (probes) and must hold no thread meanwhile.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(const DescSink& sink) = 0;
  virtual void Collect(const MetricSink& /*sink*/) {}
  // Sends the samples to `sink` (valid until then), then runs `done` once,
  // from any thread.
  virtual void CollectThen(const MetricSink& sink, std::function<void()> done) {
    Collect(sink);
    done();
  }
};

// The registry that the metrics endpoint serves.
class MetricsRegistry {
 public:
  // Refuses a collector that describes a metric name another registered
  // collector already describes, or the same name twice with different help
  // or labels.
  Status Register(std::shared_ptr<Collector> collector);
  // Same, for a collector that reports on the others (the exporter's own
  // metrics): it runs once they have all finished, and its families follow
  // theirs in the exposition.
  Status RegisterTrailing(std::shared_ptr<Collector> collector);

  // Collects every collector, all at once, checks the samples against their
  // descriptors, merges them into families sorted by name (series sorted by
  // their label pairs, sorted by name), those of trailing collectors after
  // the others. A sample with the wrong number of label values, or a series
  // collected twice, fails the collection. `done` runs once, on the thread
  // that completed the last collector (the calling thread when all of them
  // collect at once). Trailing collectors run there, with Collect.
  using Collected = std::function<void(Result<MetricsSnapshot>)>;
  void Collect(Collected done);

  // A snapshot as client library families, for callers that want them. The
  // native parts of histograms go to `native` when given.
  static std::vector<prometheus::MetricFamily> Families(const MetricsSnapshot& snap,
                                                        NativeHistograms* native = nullptr);

 private:
  Status Add(std::shared_ptr<Collector> collector, bool trailing);

  std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::shared_ptr<Collector>> trailing_;
  std::vector<std::shared_ptr<const Desc>> descs_;
};

}  // namespace reachmeter
