/*
 * Turns a latency histogram into its published form and prepares the addresses for continuous
 * probing. Lookup has two halves: ResolveHostsThen starts it and delivers a map by host, and
 * ResolveTargets expands such a map into one entry per address, setting aside the targets that got
 * none.
 */
#include "metrics/continuous_family.h"

namespace reachmeter {

HistogramValue HistogramOf(const LatencyHistogram& h) {
  using H = LatencyHistogram;
  HistogramValue v;
  v.count = h.count();
  v.sum = h.sum_seconds();
  uint64_t cumulative = 0;
  for (int k = 0; k < H::kClassicBuckets; ++k) {
    // Separate bucket counts become running totals: 2, 0, 3 is published as 2, 2, 5.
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
      // Looks at most three buckets ahead. Three empty ones, or the end of the range, close the
      // span at its last populated bucket.
      int gap = end;
      while (gap <= H::kMaxIndex && gap < end + 3 && h.native(gap) == 0) ++gap;
      if (gap > H::kMaxIndex || gap == end + 3) break;
      end = gap;  // a short gap: the span goes on across it
    }
    // With counts 4, 1, 3, 2 at indices 5, 6, 8, 12, the first span has offset 5 and length 4, the
    // second offset 12 - 9 = 3 and length 1. The deltas are 4, -3, -1, 3, -1.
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

void ResolveHostsThen(const ContinuousLookup& lookup, Resolver& resolver,
                      std::function<void(ResolvedHosts)> done) {
  std::vector<std::string> hosts;
  hosts.reserve(lookup.targets.size());
  for (const Target* t : lookup.targets) hosts.push_back(t->Host);
  auto looked_up = [hosts, done = std::move(done)](
                       std::vector<Result<std::vector<std::string>>> addrs) {
    ResolvedHosts resolved;
    // Results match hosts by position; for a host that several targets share, the first result is
    // kept.
    for (size_t i = 0; i < hosts.size(); ++i) resolved.try_emplace(hosts[i], std::move(addrs[i]));
    done(std::move(resolved));
  };
  DestAddrsManyThen(hosts, resolver, lookup.timeout, std::move(looked_up));
}

std::vector<ResolvedAddress> ResolveTargets(const std::vector<const Target*>& targets,
                                            const ResolvedHosts& resolved,
                                            const StructuredLogger& logger,
                                            std::vector<Target>& unresolved) {
  std::vector<ResolvedAddress> out;
  for (const Target* t : targets) {
    const auto found = resolved.find(t->Host);
    if (found == resolved.end() || !found->second || found->second->empty()) {
      SlogValue err;  // the logger's null value when the list was merely empty
      if (found == resolved.end()) {
        err = SlogValue(Error{"resolving target: not looked up"});
      } else if (!found->second) {
        err = SlogValue(found->second.error());
      }
      logger.Warn("Failed to resolve target", {{"host", t->Host}, {"error", err}});
      unresolved.push_back(*t);
      continue;
    }
    // The entries point to the caller's targets, which must outlive them.
    for (const auto& ip : *found->second) out.push_back({t, ip});
  }
  return out;
}

}  // namespace reachmeter
