#include "metrics/base_metrics.h"

#include <mutex>

namespace reachmeter {

void baseMetrics::addMetric(const std::string& name, const std::string& help,
                            std::vector<std::string> labelNames) {
  std::unique_lock lock(mutex_);
  auto desc = std::make_shared<const Desc>(Desc{prefix_ + "_" + name, help, labelNames});
  metrics_[name] = metricInfo{std::move(desc), std::move(labelNames), {}};
}

void baseMetrics::setMetricWithLabels(const std::string& name, const Labels* labels, double value) {
  std::unique_lock lock(mutex_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) return;
  std::vector<std::string> key;
  key.reserve(it->second.labelNames.size());
  for (const auto& label : it->second.labelNames) {
    std::string v;
    if (labels) {
      auto found = labels->find(label);
      if (found != labels->end()) v = found->second;
    }
    key.push_back(std::move(v));
  }
  it->second.values[std::move(key)] = value;
}

std::vector<std::string> baseMetrics::keyToLabels(const std::string& key) {
  std::vector<std::string> out;
  if (key.empty()) return out;
  size_t start = 0;
  while (true) {
    auto pos = key.find('|', start);
    if (pos == std::string::npos) {
      out.push_back(key.substr(start));
      break;
    }
    out.push_back(key.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

void baseMetrics::Describe(const DescSink& sink) const {
  std::shared_lock lock(mutex_);
  for (const auto& [name, info] : metrics_) sink(info.desc);
}

void baseMetrics::Collect(const MetricSink& sink) const {
  std::shared_lock lock(mutex_);
  for (const auto& [name, info] : metrics_) {
    for (const auto& [values, value] : info.values) {
      sink(ConstMetric{info.desc, value, values});
    }
  }
}

}  // namespace reachmeter
