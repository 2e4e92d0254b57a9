// The metric store and the exposition path at about 20,000 series: writing
// values, gathering through the registry, and encoding the text format.

#include <benchmark/benchmark.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "metrics/base_metrics.h"
#include "support/collect_now.h"

namespace reachmeter {
namespace {

constexpr int kTargets = 500;
constexpr int kHops = 10;  // 4 metrics x 500 targets x 10 hops = 20,000 series

// Lets a registry collect from a store it does not own alone. The shared pointer keeps the store
// alive after the function that created it has returned.
class StoreCollector : public Collector {
 public:
  explicit StoreCollector(std::shared_ptr<baseMetrics> store) : store_(std::move(store)) {}
  void Describe(const DescSink& sink) override { store_->Describe(sink); }
  void Collect(const MetricSink& sink) override { store_->Collect(sink); }

 private:
  std::shared_ptr<baseMetrics> store_;
};

// The label names here have to agree with the keys that Fill writes, and the four metric names
// with its list.
std::shared_ptr<baseMetrics> NewStore() {
  auto store = std::make_shared<baseMetrics>("mtr");
  const std::vector<std::string> labels = {"name", "target", "ttl", "path"};
  store->addMetric("rtt_snt_count", "Round Trip Send Package Total", labels);
  store->addMetric("rtt_snt_fail_count", "Round Trip Send Package Fail Total", labels);
  store->addMetric("rtt_snt_seconds", "Round Trip Send Package Time Total", labels);
  store->addMetric("rtt_seconds", "Round Trip Time in seconds", labels);
  return store;
}

// The labels depend only on the loop counters, so a second call addresses the same 20,000 series
// with a new value instead of adding more.
void Fill(baseMetrics& store, double value) {
  static const char* const kMetrics[] = {"rtt_snt_count", "rtt_snt_fail_count", "rtt_snt_seconds",
                                         "rtt_seconds"};
  for (int t = 0; t < kTargets; ++t) {
    for (int h = 1; h <= kHops; ++h) {
      // Built once per target and hop and used for all four metrics. The path wraps at 256, so
      // targets 44 and 300 both get 127.0.44.x; name and target still keep their series apart.
      Labels l{{"name", "target-" + std::to_string(t)},
               {"target", "host-" + std::to_string(t) + ".example"},
               {"ttl", std::to_string(h)},
               {"path", "127.0." + std::to_string(t % 256) + "." + std::to_string(h)}};
      for (const char* m : kMetrics) store.setMetricWithLabels(m, l, value);
    }
  }
}

void BM_SetValues(benchmark::State& state) {
  auto store = NewStore();
  double v = 0;
  // Each pass writes a different value. Building the label strings happens inside Fill, so it is
  // timed along with the store.
  for (auto _ : state) Fill(*store, ++v);
  // 500 x 10 x 4 makes 20,000 items per iteration.
  state.SetItemsProcessed(state.iterations() * kTargets * kHops * 4);
}
BENCHMARK(BM_SetValues)->Unit(benchmark::kMillisecond);

// A registry serving one filled store.
bool RegisterFilledStore(MetricsRegistry& registry) {
  // The local pointer goes away on return; the registered collector holds the other share.
  auto store = NewStore();
  Fill(*store, 1);
  return registry.Register(std::make_shared<StoreCollector>(store)).has_value();
}

void BM_Gather(benchmark::State& state) {
  MetricsRegistry registry;
  // Registration is checked before the loop, since after SkipWithError the function has to return
  // without starting to iterate.
  if (!RegisterFilledStore(registry)) {
    state.SkipWithError("register failed");
    return;
  }
  for (auto _ : state) {
    // The families are destroyed at the end of each pass, so freeing them counts towards the time.
    auto families = reachmeter::testing::GatherNow(registry);
    benchmark::DoNotOptimize(families);
  }
  state.SetItemsProcessed(state.iterations() * kTargets * kHops * 4);
}
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);

void BM_GatherAndEncodeText(benchmark::State& state) {
  MetricsRegistry registry;
  if (!RegisterFilledStore(registry)) {
    state.SkipWithError("register failed");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto families = reachmeter::testing::GatherNow(registry);
    // A fresh stream for each pass, so the size is that of one answer and does not add up over
    // iterations.
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, *families);
    // str() copies the text, and that copy is timed as well.
    bytes = out.str().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kTargets * kHops * 4);
}
BENCHMARK(BM_GatherAndEncodeText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace reachmeter

BENCHMARK_MAIN();
