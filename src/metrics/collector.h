#pragma once

// The metrics data model that collectors speak: descriptors, constant gauge
// samples, collectors with describe and collect, and the registry that
// gathers them into families for exposition.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

// A constant sample of its descriptor's type.
struct ConstMetric {
  std::shared_ptr<const Desc> desc;
  double value = 0;
  std::vector<std::string> label_values;  // in label_names order
};

using DescSink = std::function<void(const std::shared_ptr<const Desc>&)>;
using MetricSink = std::function<void(ConstMetric)>;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(const DescSink& sink) = 0;
  virtual void Collect(const MetricSink& sink) = 0;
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

  // Collects every collector, checks the samples against their descriptors,
  // merges them into families sorted by name (series sorted by label values),
  // those of trailing collectors after the others. A sample with the wrong
  // number of label values, or a series collected twice, fails the gathering.
  Result<std::vector<prometheus::MetricFamily>> Gather();

 private:
  Status Add(std::shared_ptr<Collector> collector, bool trailing);

  std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::shared_ptr<Collector>> trailing_;
  std::vector<std::shared_ptr<const Desc>> descs_;
};

}  // namespace reachmeter
