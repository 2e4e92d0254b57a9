/*
 * Keeps the latest value of each series and hands the series out in sorted order. A write turns
 * its label values into pooled strings and these into one pooled Set, whose slot for the metric's
 * column tells where the value lies; kNoSlot there means a new series, which is then inserted at
 * its sorted place. Writers hold mutex_ exclusively, which also guards the pool, while Describe
 * and Collect share it.
 */
#include "metrics/base_metrics.h"

#include <algorithm>
#include <functional>
#include <new>
#include <mutex>

namespace reachmeter {

namespace {

constexpr size_t kBlockBytes = 64 * 1024;

// The running hash feeds each step, so the order of values counts: {a, b} and {b, a} are different
// label sets.
size_t Mix(size_t h, size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Doubles an open-addressing table of pointers (null: empty) when it would be
// more than 70 % full; `hash` gives an entry's hash.
template <typename T, typename H>
void GrowIfFull(std::vector<T*>& table, size_t count, H hash) {
  // Counts the entry about to be added: a table of 64 takes 44 entries (440 <= 448) and grows
  // before a 45th. An empty table always grows. Some place thus stays null, which is what ends a
  // probe.
  if ((count + 1) * 10 <= table.size() * 7) return;
  std::vector<T*> grown(std::max<size_t>(64, table.size() * 2), nullptr);
  const size_t mask = grown.size() - 1;
  for (T* entry : table) {
    if (entry == nullptr) continue;
    // Entries are already unique, so a free place is enough and nothing is compared.
    size_t i = hash(entry) & mask;
    while (grown[i] != nullptr) i = (i + 1) & mask;
    grown[i] = entry;
  }
  table.swap(grown);
}

}  // namespace

// Equal texts give the same pointer, on which hashing and comparing of sets rest. The pointer
// stays good because appending to a deque does not move its elements.
const std::string* LabelPool::InternValue(std::string_view value) {
  // Must come before the probe: growing moves entries and changes the mask, so an index found
  // earlier would be wrong.
  GrowIfFull(value_index_, value_count_,
             [](const std::string* s) { return std::hash<std::string_view>{}(*s); });
  const size_t mask = value_index_.size() - 1;
  size_t i = std::hash<std::string_view>{}(value) & mask;
  for (; value_index_[i] != nullptr; i = (i + 1) & mask) {
    if (*value_index_[i] == value) return value_index_[i];
  }
  const std::string* kept = &values_.emplace_back(value);
  value_index_[i] = kept;
  ++value_count_;
  return kept;
}

// Hashes addresses, not text, so the values must come from this pool's InternValue.
size_t LabelPool::HashSet(const std::string* const* values, size_t n) {
  size_t h = n;
  for (size_t i = 0; i < n; ++i) h = Mix(h, std::hash<const void*>{}(values[i]));
  return h;
}

void* LabelPool::Allocate(size_t bytes) {
  // Rounds up so that the next Set starts aligned: with an alignment of 16, 40 bytes take 48.
  bytes = (bytes + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  // The rest of a block too small for the request stays unused. A request above kBlockBytes gets a
  // block of its own size, and the next request then opens another.
  if (blocks_.empty() || block_used_ + bytes > kBlockBytes) {
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(std::max(bytes, kBlockBytes)));
    block_used_ = 0;
  }
  void* out = blocks_.back().get() + block_used_;
  block_used_ += bytes;
  return out;
}

// The column count matters only when the set is made. A set found here keeps its old count, so
// callers must check columns() before using a slot.
LabelPool::Set* LabelPool::Intern(const std::string_view* values, size_t n, uint32_t columns) {
  constexpr size_t kInline = 8;
  const std::string* inline_kept[kInline];
  std::vector<const std::string*> more;
  const std::string** kept = inline_kept;
  if (n > kInline) {
    more.resize(n);
    kept = more.data();
  }
  for (size_t i = 0; i < n; ++i) kept[i] = InternValue(values[i]);

  GrowIfFull(set_index_, set_count_, [](const Set* s) { return HashSet(s->values(), s->size()); });
  const size_t mask = set_index_.size() - 1;
  size_t i = HashSet(kept, n) & mask;
  for (; set_index_[i] != nullptr; i = (i + 1) & mask) {
    Set* s = set_index_[i];
    if (s->size() == n && std::equal(kept, kept + n, s->values())) return s;
  }
  // One piece holds the header, the value pointers and then the slots. With 8-byte pointers, three
  // values and two columns take 8 + 24 + 8 = 40 bytes, and the pointers stay aligned.
  void* at = Allocate(sizeof(Set) + n * sizeof(const std::string*) + columns * sizeof(uint32_t));
  Set* set = new (at) Set(static_cast<uint32_t>(n), columns);
  const std::string** set_values = set->Values();
  for (size_t v = 0; v < n; ++v) new (set_values + v) const std::string*(kept[v]);
  uint32_t* slots = set->slots();
  for (uint32_t c = 0; c < columns; ++c) new (slots + c) uint32_t(kNoSlot);
  // The index from the probe still holds, as nothing has touched the table since.
  set_index_[i] = set;
  ++set_count_;
  return set;
}

void baseMetrics::addMetric(const std::string& name, const std::string& help,
                            std::vector<std::string> labelNames) {
  std::unique_lock lock(mutex_);
  // Copies labelNames, since the sort and the count below still read it before it is moved.
  auto desc = std::make_shared<const Desc>(Desc{prefix_ + "_" + name, help, labelNames});
  metricInfo info;
  info.desc = std::move(desc);
  info.labelOrder.resize(labelNames.size());
  for (uint32_t i = 0; i < info.labelOrder.size(); ++i) info.labelOrder[i] = i;
  // Label names {"zone", "host"} give {1, 0}; the values themselves stay in the order of
  // definition.
  std::sort(info.labelOrder.begin(), info.labelOrder.end(),
            [&](uint32_t a, uint32_t b) { return labelNames[a] < labelNames[b]; });
  // A new column in the sets of this label count; a redefinition's series
  // start over in it.
  const size_t count = labelNames.size();
  if (columns_.size() <= count) columns_.resize(count + 1, 0);
  // Metrics with equally many labels share sets, so each takes its own column: the second one with
  // three labels gets column 1.
  info.column = columns_[count]++;
  info.labelNames = std::move(labelNames);
  // Assigns into the existing map node on a redefinition, so a MetricId pointing to it stays good.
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
  // The pointer leaves the lock, but it is followed only in setSeries, under the write lock. An id
  // must therefore go back to the store that gave it.
  std::shared_lock lock(mutex_);
  auto it = metrics_.find(name);
  return it == metrics_.end() ? MetricId() : MetricId(&it->second);
}

void baseMetrics::setSeries(std::span<const std::string_view> values,
                            std::span<const SeriesValue> writes) {
  std::unique_lock lock(mutex_);
  LabelPool::Set* set = nullptr;
  for (const SeriesValue& w : writes) {
    metricInfo* info = w.metric.info_;
    if (info == nullptr || info->labelNames.size() != values.size()) continue;
    // Interned at the first metric that fits, so a write that fits none adds nothing to the pool.
    if (set == nullptr) set = internLocked(values.data(), values.size());
    setLocked(*info, set, w.value);
  }
}

LabelPool::Set* baseMetrics::internLocked(const std::string_view* values, size_t n) {
  // A new set gets a slot for each column given out so far; sets made earlier do not grow.
  return pool_->Intern(values, n, n < columns_.size() ? columns_[n] : 0);
}

void baseMetrics::setLocked(metricInfo& info, LabelPool::Set* set, double value) {
  // A set made with 2 columns has no slot for column 2, so that metric looks in lateSlots, where
  // try_emplace leaves an existing entry as it is.
  uint32_t* slot_of_set = info.column < set->columns()
                              ? &set->slots()[info.column]
                              : &info.lateSlots.try_emplace(set, LabelPool::kNoSlot).first->second;
  if (*slot_of_set != LabelPool::kNoSlot) {
    info.values[*slot_of_set] = value;
    return;
  }
  // Slots follow the order of first writes and never move; only order is sorted, so the slot
  // numbers kept in sets stay right.
  const auto slot = static_cast<uint32_t>(info.labels.size());
  info.labels.push_back(set);
  info.values.push_back(value);
  *slot_of_set = slot;
  // A new series takes its place in exposition order: sorted by its values
  // in label name order.
  auto less = [&](uint32_t a, const LabelPool::Set* b) {
    const std::string* const* va = info.labels[a]->values();
    const std::string* const* vb = b->values();
    for (uint32_t i : info.labelOrder) {
      // The same pointer means the same text, which saves the comparison.
      if (va[i] == vb[i]) continue;
      if (int c = va[i]->compare(*vb[i]); c != 0) return c < 0;
    }
    return false;
  };
  info.order.insert(std::lower_bound(info.order.begin(), info.order.end(), set, less), slot);
}

void baseMetrics::Describe(const DescSink& sink) const {
  std::shared_lock lock(mutex_);
  // The sink runs under the lock, so it must not write to this store.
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
        series.push_back(SeriesRef::Interned(info.labels[slot]->values(), info.values[slot]));
      }
      // The series point to strings in the pool, so the part gets a share in it.
      part->AddSorted(info.desc, std::move(series), pool_);
    }
    return;
  }
  for (const auto& [name, info] : metrics_) {
    for (uint32_t slot : info.order) {
      const LabelPool::Set& set = *info.labels[slot];
      std::vector<std::string> values;
      values.reserve(set.size());
      // A plain sink gets metrics that own copies of their label values.
      for (uint32_t i = 0; i < set.size(); ++i) values.push_back(*set.values()[i]);
      sink(ConstMetric{info.desc, info.values[slot], std::move(values)});
    }
  }
}

}  // namespace reachmeter
