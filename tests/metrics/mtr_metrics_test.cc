#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/families.h"
#include "support/collect_now.h"
#include "support/fake_transport.h"
#include "support/family_samples.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::TableResolver;
using ::testing::UnorderedElementsAre;

struct RunnerCall {
  std::string address;
  Duration timeout;
  int64_t max_hops;
  int64_t count;
};

// Series of one metric, keyed by label values in label-name order.
using Series = std::map<std::vector<std::string>, double>;

class MTRMetricsTest : public ::testing::Test {
 protected:
  MTRMetricsTest() {
    resolver_->names["dual.test"] = {"192.0.2.20", "2001:db8::20"};
    resolver_->names["empty.test"] = {};
    Make(nullptr);
    config_.MTR =
        MTRConfig{.Interval = seconds(60), .Timeout = seconds(2), .MaxHops = 30, .Count = 10};
  }

  // A family whose background traces run on `transport` (tasks at once).
  void Make(testing::FakeTransport* transport) {
    auto logger = std::make_shared<const StructuredLogger>(
        [this](std::string_view line) { log_.emplace_back(line); }, SlogLevel::kDebug);
    metrics_ = std::make_unique<MTRMetrics>(
        logger, ProbeContext{.resolver = resolver_, .pool = testing::PoolHere()},
        MTRMetrics::Options{
            .run = testing::SyncTrace([this](const std::string& address, Duration timeout,
                                             int64_t max_hops, int64_t count) {
              std::lock_guard lock(calls_mu_);
              calls_.push_back({address, timeout, max_hops, count});
              return Trace(address);
            }),
            .cache_clock = [this] { return now_; },
            .transport = transport,
            .post = [](std::function<void()> task) { task(); }});
  }

  // Router, silent hop, destination.
  static MtrResult Trace(const std::string& address) {
    MtrResult r;
    r.DestAddr = address;
    IcmpHop h1{.Success = true,
               .AddressFrom = "198.51.100.1",
               .AddressTo = "198.51.100.1",
               .TTL = 1,
               .Snt = 10,
               .SntFail = 3,
               .LastTime = nanoseconds(2500000),
               .SumTime = nanoseconds(3500999),
               .AvgTime = nanoseconds(1750000),
               .BestTime = nanoseconds(1000999),
               .WorstTime = nanoseconds(2500000),
               .SquaredDeviationTime = nanoseconds(1123501999000),
               .UncorrectedSDTime = nanoseconds(749500),
               .CorrectedSDTime = nanoseconds(1059953),
               .RangeTime = nanoseconds(1499001),
               .Loss = 0.3};
    IcmpHop h2{.AddressFrom = "198.51.100.1",
               .AddressTo = "unknown",
               .TTL = 2,
               .Snt = 10,
               .SntFail = 10,
               .Loss = 1};
    IcmpHop h3{.Success = true,
               .AddressFrom = "unknown",
               .AddressTo = address,
               .TTL = 3,
               .Snt = 10,
               .SntFail = 0,
               .LastTime = milliseconds(4),
               .SumTime = milliseconds(40),
               .AvgTime = milliseconds(4),
               .BestTime = milliseconds(4),
               .WorstTime = milliseconds(4)};
    r.Hops = {h1, h2, h3};
    for (const IcmpHop& h : r.Hops) {
      if (!h.Success) continue;
      r.HopSummaryMap[std::to_string(h.TTL) + "_" + h.AddressTo] =
          std::make_shared<const IcmpSummary>(
              IcmpSummary{h.AddressFrom, h.AddressTo, h.Snt, h.SntFail, h.SumTime});
    }
    return r;
  }

  void AddTarget(std::string name, std::string host, std::string type = "MTR") {
    Target t;
    t.Name = std::move(name);
    t.Host = std::move(host);
    t.Type = std::move(type);
    config_.Targets.push_back(std::move(t));
  }

  std::map<std::string, Series> Scrape() const {
    std::map<std::string, Series> out;
    metrics_->CollectMetrics(
        [&](ConstMetric m) { out[m.desc->fq_name][m.label_values] = m.value; });
    return out;
  }

  std::vector<std::string> LogsWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<TableResolver> resolver_ = std::make_shared<TableResolver>();
  std::unique_ptr<MTRMetrics> metrics_;
  std::vector<std::string> log_;
  std::mutex calls_mu_;
  std::vector<RunnerCall> calls_;
  std::chrono::steady_clock::time_point now_{seconds(1000)};
  NetworkConfig config_;
};

TEST_F(MTRMetricsTest, WritesHopSeriesAndSummaries) {
  AddTarget("web", "192.0.2.10");
  testing::CollectNow(*metrics_, &config_);

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].address, "192.0.2.10");
  EXPECT_EQ(calls_[0].timeout, seconds(2));
  EXPECT_EQ(calls_[0].max_hops, 30);
  EXPECT_EQ(calls_[0].count, 10);

  auto s = Scrape();
  EXPECT_THAT(s["mtr_up"], ElementsAre(Pair(std::vector<std::string>{}, 1.0)));
  EXPECT_THAT(s["mtr_targets"], ElementsAre(Pair(std::vector<std::string>{}, 1.0)));
  EXPECT_THAT(s["mtr_hops"], ElementsAre(Pair(std::vector<std::string>{"web", "192.0.2.10"}, 3.0)));

  // Ten types for each of the three hops.
  const Series& rtt = s["mtr_rtt_seconds"];
  EXPECT_EQ(rtt.size(), 30u);
  auto hop1 = [&](const std::string& type) {
    return rtt.at({"web", "192.0.2.10", "1", "198.51.100.1", type});
  };
  EXPECT_DOUBLE_EQ(hop1("last"), 0.0025);
  EXPECT_DOUBLE_EQ(hop1("sum"), 0.003500999);
  EXPECT_DOUBLE_EQ(hop1("best"), 0.001000999);
  EXPECT_DOUBLE_EQ(hop1("mean"), 0.00175);
  EXPECT_DOUBLE_EQ(hop1("worst"), 0.0025);
  EXPECT_DOUBLE_EQ(hop1("sd"), 1123.501999);
  EXPECT_DOUBLE_EQ(hop1("usd"), 0.0007495);
  EXPECT_DOUBLE_EQ(hop1("csd"), 0.001059953);
  EXPECT_DOUBLE_EQ(hop1("range"), 0.001499001);
  EXPECT_DOUBLE_EQ(hop1("loss"), 0.3);
  for (const char* type : {"last", "sum", "best", "mean", "worst", "sd", "usd", "csd", "range"}) {
    EXPECT_EQ(rtt.at({"web", "192.0.2.10", "2", "unknown", type}), 0.0) << type;
  }
  EXPECT_EQ(rtt.at({"web", "192.0.2.10", "2", "unknown", "loss"}), 1.0);
  EXPECT_DOUBLE_EQ(rtt.at({"web", "192.0.2.10", "3", "192.0.2.10", "mean"}), 0.004);

  // Summaries only for the answered hops.
  EXPECT_THAT(
      s["mtr_rtt_snt_count"],
      ElementsAre(Pair(std::vector<std::string>{"web", "192.0.2.10", "1", "198.51.100.1"}, 10.0),
                  Pair(std::vector<std::string>{"web", "192.0.2.10", "3", "192.0.2.10"}, 10.0)));
  EXPECT_THAT(
      s["mtr_rtt_snt_fail_count"],
      ElementsAre(Pair(std::vector<std::string>{"web", "192.0.2.10", "1", "198.51.100.1"}, 3.0),
                  Pair(std::vector<std::string>{"web", "192.0.2.10", "3", "192.0.2.10"}, 0.0)));
  EXPECT_DOUBLE_EQ(s["mtr_rtt_snt_seconds"].at({"web", "192.0.2.10", "1", "198.51.100.1"}),
                   0.003500999);
  EXPECT_DOUBLE_EQ(s["mtr_rtt_snt_seconds"].at({"web", "192.0.2.10", "3", "192.0.2.10"}), 0.04);
}

TEST_F(MTRMetricsTest, TracesOnlyMtrTypes) {
  AddTarget("a", "192.0.2.1", "MTR");
  AddTarget("b", "192.0.2.2", "ICMP+MTR");
  AddTarget("c", "192.0.2.3", "ICMP");
  AddTarget("d", "192.0.2.4", "mtr");
  AddTarget("e", "192.0.2.5", "TCP");
  testing::CollectNow(*metrics_, &config_);

  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_THAT((std::vector<std::string>{calls_[0].address, calls_[1].address}),
              UnorderedElementsAre("192.0.2.1", "192.0.2.2"));
  EXPECT_EQ(Scrape()["mtr_targets"].at({}), 2.0);
}

TEST_F(MTRMetricsTest, NoMtrTargetsStillUp) {
  AddTarget("c", "192.0.2.3", "ICMP");
  testing::CollectNow(*metrics_, &config_);
  auto s = Scrape();
  EXPECT_EQ(s["mtr_up"].at({}), 1.0);
  EXPECT_EQ(s["mtr_targets"].at({}), 0.0);
  EXPECT_THAT(s["mtr_hops"], IsEmpty());
}

TEST_F(MTRMetricsTest, AbsentConfigWritesNothing) {
  testing::CollectNow(*metrics_, nullptr);
  EXPECT_THAT(Scrape(), IsEmpty());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("level=WARN msg=\"MTR config is nil\"\n"));
}

TEST_F(MTRMetricsTest, CacheReusedWithinThirtySeconds) {
  AddTarget("web", "192.0.2.10");
  struct Step {
    Duration after;  // since the first trace
    bool traced;
  };
  const auto start = now_;
  // Re-traced at 30 s; that trace is fresh until 60 s.
  for (const Step& step :
       {Step{seconds(0), true}, Step{seconds(10), false}, Step{seconds(30) - nanoseconds(1), false},
        Step{seconds(30), true}, Step{seconds(59), false}, Step{seconds(60), true}}) {
    SCOPED_TRACE(step.after.count());
    now_ = start + step.after;
    const size_t calls_before = calls_.size();
    log_.clear();
    testing::CollectNow(*metrics_, &config_);

    EXPECT_EQ(calls_.size() - calls_before, step.traced ? 1u : 0u);
    const std::string expected =
        step.traced ? "level=DEBUG msg=\"Executing MTR\" target=web ip=192.0.2.10\n"
                    : "level=DEBUG msg=\"Using cached MTR result\" target=web ip=192.0.2.10\n";
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_THAT(log_[0], HasSubstr(expected));
    EXPECT_EQ(Scrape()["mtr_hops"].at({"web", "192.0.2.10"}), 3.0);
  }
}

TEST_F(MTRMetricsTest, ResolutionFailureIsLoggedAndCounted) {
  AddTarget("ghost", "nowhere.test");
  AddTarget("hollow", "empty.test");
  AddTarget("web", "192.0.2.10");
  testing::CollectNow(*metrics_, &config_);

  ASSERT_EQ(calls_.size(), 1u);
  auto s = Scrape();
  EXPECT_EQ(s["mtr_targets"].at({}), 3.0);
  EXPECT_THAT(s["mtr_hops"], ElementsAre(Pair(std::vector<std::string>{"web", "192.0.2.10"}, 3.0)));
  EXPECT_THAT(LogsWith("Failed to resolve target"),
              ElementsAre(HasSubstr("level=WARN msg=\"Failed to resolve target\" host=nowhere.test "
                                    "error=\"resolving target: lookup nowhere.test: Domain "
                                    "name not found\"\n"),
                          HasSubstr("level=WARN msg=\"Failed to resolve target\" host=empty.test "
                                    "error=null\n")));
}

TEST_F(MTRMetricsTest, NameWithTwoAddressesGivesTwoTraces) {
  AddTarget("dual", "dual.test", "ICMP+MTR");
  testing::CollectNow(*metrics_, &config_);

  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_THAT((std::vector<std::string>{calls_[0].address, calls_[1].address}),
              UnorderedElementsAre("192.0.2.20", "2001:db8::20"));
  auto s = Scrape();
  EXPECT_EQ(s["mtr_targets"].at({}), 1.0);
  EXPECT_THAT(s["mtr_hops"],
              ElementsAre(Pair(std::vector<std::string>{"dual", "192.0.2.20"}, 3.0),
                          Pair(std::vector<std::string>{"dual", "2001:db8::20"}, 3.0)));
  EXPECT_EQ(s["mtr_rtt_seconds"].size(), 60u);
  EXPECT_EQ(s["mtr_rtt_snt_count"].count({"dual", "2001:db8::20", "3", "2001:db8::20"}), 1u);

  // Both entries are cached under their own key.
  log_.clear();
  testing::CollectNow(*metrics_, &config_);
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_THAT(LogsWith("Using cached MTR result"),
              ElementsAre(HasSubstr("ip=192.0.2.20"), HasSubstr("ip=2001:db8::20")));
}

// Background traces on a virtual clock: two routers, then the destination;
// halfway through, the second router is another.
TEST_F(MTRMetricsTest, ContinuousTracesCountPathChangesAndHops) {
  const std::string dest = "192.0.2.30";
  std::string second_router = "198.51.100.2";
  testing::FakeTransport transport([&](const EchoRequest& r) -> Result<IcmpResult> {
    if (r.ttl >= 3) return IcmpResult{MatchKind::kEchoReply, dest, milliseconds(3)};
    return IcmpResult{MatchKind::kTimeExceeded, r.ttl == 1 ? "198.51.100.1" : second_router,
                      milliseconds(r.ttl)};
  });
  Make(&transport);
  AddTarget("far", dest);
  config_.MTR = MTRConfig{
      .Interval = seconds(10), .Timeout = seconds(1), .MaxHops = 5, .Count = 2, .Continuous = true};

  testing::PlanNow(*metrics_, &config_, *resolver_);
  transport.RunFor(seconds(30) - nanoseconds(1));  // three traces
  second_router = "198.51.100.22";
  transport.RunFor(seconds(30));  // three more, on the new path
  testing::CollectNow(*metrics_, &config_);
  EXPECT_TRUE(calls_.empty());  // the scrape traced nothing

  auto s = Scrape();
  EXPECT_EQ((s["mtr_path_changes_total"][{"far", dest}]), 1);
  EXPECT_EQ((s["mtr_hop_sent_total"][{"far", dest, "1", "198.51.100.1"}]), 12);
  EXPECT_EQ((s["mtr_hop_answered_total"][{"far", dest, "1", "198.51.100.1"}]), 12);
  EXPECT_EQ((s["mtr_hop_sent_total"][{"far", dest, "2", "198.51.100.2"}]), 6);
  EXPECT_EQ((s["mtr_hop_answered_total"][{"far", dest, "2", "198.51.100.22"}]), 6);
  EXPECT_EQ((s["mtr_hop_answered_total"][{"far", dest, "3", dest}]), 12);
  // The gauges tell of the latest trace.
  EXPECT_EQ((s["mtr_hops"][{"far", dest}]), 3);
  EXPECT_EQ((s["mtr_rtt_seconds"][{"far", dest, "2", "198.51.100.22", "loss"}]), 0);
  EXPECT_EQ((s["mtr_targets"][{}]), 1);

  // A reload that keeps the target keeps its counts.
  testing::PlanNow(*metrics_, &config_, *resolver_);
  transport.RunFor(seconds(10));
  s = Scrape();
  EXPECT_EQ((s["mtr_path_changes_total"][{"far", dest}]), 1);
  EXPECT_EQ((s["mtr_hop_sent_total"][{"far", dest, "1", "198.51.100.1"}]), 14);
}

}  // namespace
}  // namespace reachmeter
