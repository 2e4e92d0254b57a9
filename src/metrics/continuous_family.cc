#include "metrics/continuous_family.h"

namespace reachmeter {

HistogramValue HistogramOf(const LatencyHistogram& h) {
  using H = LatencyHistogram;
  HistogramValue v;
  v.count = h.count();
  v.sum = h.sum_seconds();
  uint64_t cumulative = 0;
  for (int k = 0; k < H::kClassicBuckets; ++k) {
    cumulative += h.classic(k);
    v.buckets.emplace_back(H::ClassicBound(k), cumulative);
  }
  NativeHistogram& n = v.native.emplace();
  n.schema = H::kSchema;
  n.zero_threshold = H::kZeroThreshold;
  n.zero_count = h.zero_count();
  // Spans of populated buckets; a gap of one or two empty buckets costs less
  // inside a span than a new span does.
  int64_t previous = 0;
  int last_end = 0;  // one past the last span's last index
  for (int i = H::kMinIndex; i <= H::kMaxIndex;) {
    if (h.native(i) == 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end <= H::kMaxIndex) {
      if (h.native(end) != 0) {
        ++end;
        continue;
      }
      int gap = end;
      while (gap <= H::kMaxIndex && gap < end + 3 && h.native(gap) == 0) ++gap;
      if (gap > H::kMaxIndex || gap == end + 3) break;
      end = gap;  // a short gap: the span goes on across it
    }
    n.positive_spans.push_back(
        {n.positive_spans.empty() ? i : i - last_end, static_cast<uint32_t>(end - i)});
    for (int j = i; j < end; ++j) {
      const auto count = static_cast<int64_t>(h.native(j));
      n.positive_deltas.push_back(count - previous);
      previous = count;
    }
    last_end = end;
    i = end;
  }
  return v;
}

std::vector<ResolvedAddress> ResolveTargets(const std::vector<const Target*>& targets,
                                            Resolver& resolver, Duration timeout,
                                            const StructuredLogger& logger,
                                            std::vector<Target>& unresolved) {
  std::vector<std::string> hosts;
  hosts.reserve(targets.size());
  for (const Target* t : targets) hosts.push_back(t->Host);
  const auto addrs = DestAddrsMany(hosts, resolver, timeout);
  std::vector<ResolvedAddress> out;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!addrs[i] || addrs[i]->empty()) {
      SlogValue err;  // the logger's null value when the list was merely empty
      if (!addrs[i]) err = SlogValue(addrs[i].error());
      logger.Warn("Failed to resolve target", {{"host", targets[i]->Host}, {"error", err}});
      unresolved.push_back(*targets[i]);
      continue;
    }
    for (const auto& ip : *addrs[i]) out.push_back({targets[i], ip});
  }
  return out;
}

}  // namespace reachmeter
