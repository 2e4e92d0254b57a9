// A cached scrape of 10,000 answering and 2,000 silent ping targets' worth of
// series (140,000 series, about 12 MB of text), in process and without any
// network: writing the cached results into the store again, then collecting
// and encoding as text, gzip text and delimited protobuf. Bytes per second are
// those of the uncompressed answer.
//
// For a heap profile of the scrape alone, run one benchmark under heaptrack:
// heaptrack build/bench/exposition_bench --benchmark_filter='Text$'

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "metrics/base_metrics.h"
#include "metrics/exposition.h"
#include "support/collect_now.h"

namespace reachmeter {
namespace {

constexpr int kAnswering = 10000;
constexpr int kSilent = 2000;

class StoreCollector : public Collector {
 public:
  explicit StoreCollector(std::shared_ptr<baseMetrics> store) : store_(std::move(store)) {}
  void Describe(const DescSink& sink) override { store_->Describe(sink); }
  void Collect(const MetricSink& sink) override { store_->Collect(sink); }

 private:
  std::shared_ptr<baseMetrics> store_;
};

// The ping family's metrics, as it defines them.
std::shared_ptr<baseMetrics> NewPingStore() {
  auto store = std::make_shared<baseMetrics>("ping");
  const std::vector<std::string> labels = {"name", "target", "target_ip"};
  store->addMetric("status", "Ping Status", labels);
  store->addMetric("rtt_seconds", "Round Trip Time in seconds",
                   {"name", "target", "target_ip", "type"});
  store->addMetric("rtt_snt_count", "Packet sent count", labels);
  store->addMetric("rtt_snt_fail_count", "Packet sent fail count", labels);
  store->addMetric("rtt_snt_seconds", "Packet sent time total", labels);
  store->addMetric("loss_percent", "Packet loss in percent", labels);
  store->addMetric("targets", "Number of active targets", {});
  store->addMetric("up", "Exporter state", {});
  return store;
}

// What the ping family writes for every target of a scrape.
struct PingTargetLabels {
  Labels base;
  std::vector<Labels> typed;
};

std::vector<PingTargetLabels> TargetLabels() {
  static const char* const kTypes[] = {"best", "mean", "worst", "sum", "sd", "usd", "csd", "range"};
  std::vector<PingTargetLabels> out;
  for (int i = 0; i < kAnswering + kSilent; ++i) {
    const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                           "." + std::to_string(i % 256);
    PingTargetLabels t;
    t.base = {{"name", "target-" + std::to_string(i)},
              {"target", "host-" + std::to_string(i) + ".lab.example"},
              {"target_ip", ip}};
    if (i < kAnswering) {
      for (const char* type : kTypes) {
        Labels l = t.base;
        l["type"] = type;
        t.typed.push_back(std::move(l));
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

void WriteAll(baseMetrics& store, const std::vector<PingTargetLabels>& targets) {
  store.setMetricWithLabels("up", nullptr, 1);
  int i = 0;
  for (const auto& t : targets) {
    const bool ok = !t.typed.empty();
    store.setMetricWithLabels("status", t.base, ok ? 1 : 0);
    double rtt = 0.000123 * (i % 97 + 1);
    for (const auto& l : t.typed) {
      store.setMetricWithLabels("rtt_seconds", l, rtt);
      rtt *= 1.37;
    }
    store.setMetricWithLabels("loss_percent", t.base, ok ? 0 : 1);
    store.setMetricWithLabels("rtt_snt_count", t.base, 3);
    store.setMetricWithLabels("rtt_snt_fail_count", t.base, ok ? 0 : 3);
    store.setMetricWithLabels("rtt_snt_seconds", t.base, ok ? 0.00042 * (i % 13 + 1) : 9);
    ++i;
  }
  store.setMetricWithLabels("targets", nullptr, static_cast<double>(targets.size()));
}

struct Fixture {
  std::vector<PingTargetLabels> targets = TargetLabels();
  std::shared_ptr<baseMetrics> store = NewPingStore();
  MetricsRegistry registry;
  bool ok = false;
  Fixture() {
    WriteAll(*store, targets);
    ok = registry.Register(std::make_shared<StoreCollector>(store)).has_value();
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// Writing every cached result again, as a cached scrape does.
void BM_RewriteCachedResults(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) WriteAll(*f.store, f.targets);
  state.SetItemsProcessed(state.iterations() * (kAnswering * 13 + kSilent * 5));
}
BENCHMARK(BM_RewriteCachedResults)->Unit(benchmark::kMillisecond);

void Scrape(benchmark::State& state, const char* accept, const char* encoding) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("register failed");
    return;
  }
  size_t body = 0, plain = 0;
  for (auto _ : state) {
    // As the metrics endpoint does: a snapshot, then the encoder writes the
    // answer piece by piece (here into one string).
    auto snap = reachmeter::testing::CollectNow(f.registry);
    if (!snap) {
      state.SkipWithError(snap.error().message.c_str());
      return;
    }
    std::string out;
    if (auto st = EncodeTo(*snap, Negotiate(accept, encoding), out); !st) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
    body = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  {
    auto snap = reachmeter::testing::CollectNow(f.registry);
    plain = snap ? Encode(*snap, accept, "")->body.size() : 0;
  }
  state.counters["body_bytes"] = static_cast<double>(body);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain));
}

constexpr char kProto[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

void BM_ScrapeText(benchmark::State& state) { Scrape(state, "text/plain", ""); }
void BM_ScrapeGzip(benchmark::State& state) { Scrape(state, "text/plain", "gzip"); }
void BM_ScrapeZstd(benchmark::State& state) { Scrape(state, "text/plain", "zstd"); }
void BM_ScrapeProtobuf(benchmark::State& state) { Scrape(state, kProto, ""); }
BENCHMARK(BM_ScrapeText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeZstd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeProtobuf)->Unit(benchmark::kMillisecond);

// Private memory (Private_Clean + Private_Dirty) of the whole process, MB.
double PrivateMegabytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  double kb = 0, total = 0;
  while (in >> key) {
    if (key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> kb;
      total += kb;
    }
  }
  return total / 1024;
}

// Four scrapes at once (the server's handler threads), cycling through the
// formats; the process's private memory afterwards. Run it with the
// allocator settings of the service's main (MALLOC_ARENA_MAX=2
// MALLOC_MMAP_THRESHOLD_=1048576) to see what the service keeps.
void BM_ScrapeFourAtOnce(benchmark::State& state) {
  Fixture& f = Shared();
  const std::pair<const char*, const char*> formats[] = {
      {"text/plain", ""}, {"text/plain", "gzip"}, {kProto, ""}, {"text/plain", "zstd"}};
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const auto& [accept, encoding] = formats[i++ % std::size(formats)];
    auto snap = reachmeter::testing::CollectNow(f.registry);
    std::string out;
    if (!snap || !EncodeTo(*snap, Negotiate(accept, encoding), out)) {
      state.SkipWithError("scrape failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (state.thread_index() == 0) state.counters["private_MB"] = PrivateMegabytes();
}
BENCHMARK(BM_ScrapeFourAtOnce)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace reachmeter

BENCHMARK_MAIN();
