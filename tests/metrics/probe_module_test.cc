// Probes that requests name keep their results for the families' windows,
// and no longer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/network_config.h"
#include "metrics/probe_module.h"
#include "metrics/result_cache.h"
#include "probe/probe_context.h"
#include "probe/probe_engine.h"
#include "support/probe_runs.h"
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

// The value of the answer's first series of `name`.
std::optional<double> SampleOf(const ProbeAnswer& answer, std::string_view name) {
  if (!answer.snapshot) return std::nullopt;
  for (const auto& family : answer.snapshot->families) {
    if (family.desc->fq_name == name && !family.series.empty()) return family.series.front().value;
  }
  return std::nullopt;
}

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

// Each target's series and trace run once, and are reused until their own
// window passes; only the clock moves on.
TEST(ProbeModulesTest, ReusesATargetsResultsWithinTheirWindowsOnly) {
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
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> seconds{0};
  std::atomic<size_t> pings{0}, traces{0};
  ProbeModules probes(
      nullptr, [&] { return config.Current(); },
      ProbeContext{.resolver = std::make_shared<LiteralResolver>(), .pool = testing::PoolHere()},
      {.ping = [&](const std::string& host, const std::string& address, Duration, int64_t count,
                   std::function<void(Result<PingResult>)> done) {
         ++pings;
         done(PingResultOf(host, address, count, {1ms}));
       },
       .trace = [&](const std::string& address, Duration, int64_t, int64_t,
                    std::function<void(MtrResult)> done) {
         ++traces;
         MtrResult r;
         r.DestAddr = address;
         done(std::move(r));
       },
       .cache_clock = [&] { return start + std::chrono::seconds(seconds.load()); }});

  struct Step {
    int at;  // seconds after the first probe
    std::string target;
    size_t pings, traces;  // run so far
  } steps[] = {
      {0, "127.0.0.1", 1, 1},
      {14, "127.0.0.1", 1, 1},
      {14, "127.0.0.2", 2, 2},  // another target runs its own
      {15, "127.0.0.1", 3, 2},  // the first series is 15 s old, its trace is not
      {30, "127.0.0.1", 4, 3},  // the series of 15 s, and the first trace
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target + " at " + std::to_string(step.at));
    seconds = step.at;
    std::promise<ProbeAnswer> answered;
    probes.Probe({"both", step.target, "", Duration{0}},
                 [&](ProbeAnswer a) { answered.set_value(std::move(a)); });
    const ProbeAnswer answer = answered.get_future().get();
    ASSERT_EQ(answer.status, 200) << answer.reason;
    EXPECT_EQ(pings.load(), step.pings);
    EXPECT_EQ(traces.load(), step.traces);
  }
}

// A request waits no longer than its budget: once it passes, the engine's
// loop answers that the probe failed. The run goes on, and the next request
// takes its result.
TEST(ProbeModulesTest, AnswersARequestAtItsBudgetAndKeepsTheRunsResult) {
  testing::TempDir dir;
  SafeConfig config;
  const auto loaded = config.ReloadConfig(dir.Write("probe.yaml", R"(
icmp: {interval: 5s}
mtr: {interval: 5s}
tcp: {interval: 5s}
http_get: {interval: 5s}
modules:
  echo: {type: ICMP, allow: [127.0.0.0/8]}
)"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  std::atomic<size_t> pings{0};
  // The series ends when the test says so.
  std::promise<std::function<void(Result<PingResult>)>> started;
  ProbeModules probes(
      nullptr, [&] { return config.Current(); },
      ProbeContext{.engine = std::make_shared<ProbeEngine>(),
                   .resolver = std::make_shared<LiteralResolver>(),
                   .pool = testing::PoolHere()},
      {.ping = [&](const std::string&, const std::string&, Duration, int64_t,
                   std::function<void(Result<PingResult>)> done) {
        if (pings++ == 0) started.set_value(std::move(done));
      }});

  std::promise<ProbeAnswer> first;
  probes.Probe({"echo", "127.0.0.1", "", 1ms},
               [&](ProbeAnswer a) { first.set_value(std::move(a)); });
  const ProbeAnswer timed_out = first.get_future().get();
  ASSERT_EQ(timed_out.status, 200) << timed_out.reason;
  EXPECT_EQ(SampleOf(timed_out, "probe_success"), 0);

  started.get_future().get()(PingResultOf("127.0.0.1", "127.0.0.1", 1, {1ms}));
  std::promise<ProbeAnswer> second;
  probes.Probe({"echo", "127.0.0.1", "", Duration{0}},
               [&](ProbeAnswer a) { second.set_value(std::move(a)); });
  const ProbeAnswer reused = second.get_future().get();
  ASSERT_EQ(reused.status, 200) << reused.reason;
  EXPECT_EQ(SampleOf(reused, "probe_success"), 1);
  EXPECT_EQ(pings.load(), 1u);
}

}  // namespace
}  // namespace reachmeter
