// Probes that requests name keep their results for the families' windows,
// and no longer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "metrics/probe_module.h"
#include "metrics/result_cache.h"
#include "probe/probe_engine.h"
#include "support/serial_resolver.h"
#include "support/support.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;

class LiteralResolver : public testing::SerialResolver {
 public:
  Result<std::vector<std::string>> LookupIP(const std::string& host, Duration) override {
    if (auto ip = CanonicalIP(host)) return std::vector<std::string>{*ip};
    return MakeError("lookup " + host + ": Domain name not found");
  }
};

TEST(ResultCacheTest, DropsAnEntryOnlyOnceItsWindowPassed) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  ResultCache<int> cache(15s);
  cache.SetClock([&] { return now; });
  cache.Set("once", std::make_shared<const int>(1));
  cache.Set("again", std::make_shared<const int>(2));
  now += 10s;
  cache.Set("again", std::make_shared<const int>(3));
  now += 5s;
  cache.Set("later", std::make_shared<const int>(4));
  // "once" is 15 s old; "again" was stored anew 5 s ago.
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Get("once"), nullptr);
  ASSERT_NE(cache.Get("again"), nullptr);
  EXPECT_EQ(*cache.Get("again"), 3);
}

// On the real engine, against loopback addresses: each target is probed once
// and then only the clock moves on.
TEST(ProbeModulesTest, HoldsATargetsResultsForTheirWindowsOnly) {
  auto engine = ProbeEngine::ForThisNamespace();
  if (engine->SocketError()) GTEST_SKIP() << engine->SocketError()->message;
  testing::TempDir dir;
  SafeConfig config;
  const auto loaded = config.ReloadConfig(dir.Write("probe.yaml", R"(
icmp: {interval: 5s}
mtr: {interval: 5s, timeout: 1s, max-hops: 2, count: 1}
tcp: {interval: 5s}
http_get: {interval: 5s}
modules:
  both: {type: ICMP+MTR, allow: [127.0.0.0/8]}
)"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  ProbeModules probes(
      nullptr, [&] { return config.Current(); }, std::make_shared<LiteralResolver>());
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> seconds{0};
  probes.SetCacheClockForTest([&] { return start + std::chrono::seconds(seconds.load()); });

  struct Step {
    int at;  // seconds after the first probe
    std::string target;
    size_t pings, traces;  // results held after the probe
  } steps[] = {
      {0, "127.0.0.1", 1, 1},
      {14, "127.0.0.2", 2, 2},
      {15, "127.0.0.3", 2, 3},  // the first ping result is 15 s old
      {30, "127.0.0.4", 1, 3},  // every ping before, and the first trace
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target);
    seconds = step.at;
    std::promise<ProbeAnswer> answered;
    probes.Probe({"both", step.target, "", Duration{0}},
                 [&](ProbeAnswer a) { answered.set_value(std::move(a)); });
    const ProbeAnswer answer = answered.get_future().get();
    ASSERT_EQ(answer.status, 200) << answer.reason;
    EXPECT_EQ(probes.CachedResultsForTest(), std::make_pair(step.pings, step.traces));
  }
}

}  // namespace
}  // namespace reachmeter
