#include "metrics/base_metrics.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace reachmeter {

size_t LabelPool::Hash(const std::string_view* values, size_t n) {
  size_t h = n;
  for (size_t i = 0; i < n; ++i) {
    h ^= std::hash<std::string_view>{}(values[i]) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

const LabelPool::Values* LabelPool::Find(const std::string_view* values, size_t n,
                                         size_t hash) const {
  auto [first, last] = sets_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const Values& v = *it->second;
    if (v.size() == n && std::equal(v.begin(), v.end(), values)) return &v;
  }
  return nullptr;
}

const LabelPool::Values* LabelPool::Add(const std::string_view* values, size_t n, size_t hash) {
  auto set = std::make_unique<const Values>(values, values + n);
  const Values* out = set.get();
  sets_.emplace(hash, std::move(set));
  return out;
}

void baseMetrics::addMetric(const std::string& name, const std::string& help,
                            std::vector<std::string> labelNames) {
  std::unique_lock lock(mutex_);
  auto desc = std::make_shared<const Desc>(Desc{prefix_ + "_" + name, help, labelNames});
  metricInfo info;
  info.desc = std::move(desc);
  info.labelOrder.resize(labelNames.size());
  for (uint32_t i = 0; i < info.labelOrder.size(); ++i) info.labelOrder[i] = i;
  std::sort(info.labelOrder.begin(), info.labelOrder.end(),
            [&](uint32_t a, uint32_t b) { return labelNames[a] < labelNames[b]; });
  info.labelNames = std::move(labelNames);
  metrics_[name] = std::move(info);
}

void baseMetrics::setMetricWithLabels(const std::string& name, const Labels* labels, double value) {
  std::unique_lock lock(mutex_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) return;
  metricInfo& info = it->second;
  const size_t n = info.labelNames.size();
  // The values, in label name order, without copying them.
  constexpr size_t kInline = 8;
  std::string_view inline_values[kInline];
  std::vector<std::string_view> more;
  std::string_view* values = inline_values;
  if (n > kInline) {
    more.resize(n);
    values = more.data();
  }
  for (size_t i = 0; i < n; ++i) {
    values[i] = {};
    if (labels) {
      auto found = labels->find(info.labelNames[i]);
      if (found != labels->end()) values[i] = found->second;
    }
  }
  setLocked(info, internLocked(values, n), value);
}

baseMetrics::MetricId baseMetrics::metricId(const std::string& name) {
  std::shared_lock lock(mutex_);
  auto it = metrics_.find(name);
  return it == metrics_.end() ? MetricId() : MetricId(&it->second);
}

void baseMetrics::setSeries(std::span<const std::string_view> values,
                            std::span<const SeriesValue> writes) {
  std::unique_lock lock(mutex_);
  const LabelPool::Values* set = nullptr;
  for (const SeriesValue& w : writes) {
    metricInfo* info = w.metric.info_;
    if (info == nullptr || info->labelNames.size() != values.size()) continue;
    if (set == nullptr) set = internLocked(values.data(), values.size());
    setLocked(*info, set, w.value);
  }
}

const LabelPool::Values* baseMetrics::internLocked(const std::string_view* values, size_t n) {
  const size_t hash = LabelPool::Hash(values, n);
  if (const LabelPool::Values* set = pool_->Find(values, n, hash)) return set;
  return pool_->Add(values, n, hash);
}

void baseMetrics::setLocked(metricInfo& info, const LabelPool::Values* set, double value) {
  if (auto slot = info.slots.find(set); slot != info.slots.end()) {
    info.values[slot->second] = value;
    return;
  }
  const auto slot = static_cast<uint32_t>(info.labels.size());
  info.labels.push_back(set);
  info.values.push_back(value);
  info.slots.emplace(set, slot);
  // A new series takes its place in exposition order: sorted by its values
  // in label name order.
  auto less = [&](uint32_t a, const LabelPool::Values* b) {
    const LabelPool::Values& va = *info.labels[a];
    for (uint32_t i : info.labelOrder) {
      if (int c = va[i].compare((*b)[i]); c != 0) return c < 0;
    }
    return false;
  };
  info.order.insert(std::lower_bound(info.order.begin(), info.order.end(), set, less), slot);
}

void baseMetrics::Describe(const DescSink& sink) const {
  std::shared_lock lock(mutex_);
  for (const auto& [name, info] : metrics_) sink(info.desc);
}

void baseMetrics::Collect(const MetricSink& sink) const {
  std::shared_lock lock(mutex_);
  if (SnapshotPart* part = sink.part()) {
    for (const auto& [name, info] : metrics_) {
      if (info.order.empty()) continue;
      std::vector<SeriesRef> series;
      series.reserve(info.order.size());
      for (uint32_t slot : info.order) {
        series.push_back(SeriesRef{info.labels[slot]->data(), info.values[slot], nullptr});
      }
      part->AddSorted(info.desc, std::move(series), pool_);
    }
    return;
  }
  for (const auto& [name, info] : metrics_) {
    for (uint32_t slot : info.order) {
      sink(ConstMetric{info.desc, info.values[slot], *info.labels[slot]});
    }
  }
}

}  // namespace reachmeter
