#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics/families.h"
#include "support/canned_http_server.h"
#include "support/collect_now.h"
#include "support/family_samples.h"
#include "support/probe_runs.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace reachmeter {
namespace {

using testing::CannedHttpServer;
using testing::MakeTarget;
using testing::NoProxyEnv;

struct Sample {
  std::string name;
  std::vector<std::string> labels;
  double value;
};

std::vector<Sample> Emitted(const HTTPMetrics& family) {
  std::vector<Sample> out;
  family.CollectMetrics([&](ConstMetric m) {
    out.push_back({m.desc->fq_name, m.label_values, m.value});
  });
  return out;
}

double ValueOf(const std::vector<Sample>& samples, const std::string& name,
               const std::vector<std::string>& labels = {}) {
  for (const auto& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  ADD_FAILURE() << "no sample " << name;
  return -999;
}

TEST(HTTPMetricsTest, CollectWritesEverySeriesOfEachTarget) {
  auto env = NoProxyEnv();
  CannedHttpServer server;
  NetworkConfig cfg;
  const std::string ok = server.Url("/ok");
  const std::string missing = server.Url("/missing");
  const std::string chain = server.Url("/redirect/2");
  const std::string with_password =
      "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/ok";
  const std::string published =
      "http://user:xxxxx@127.0.0.1:" + std::to_string(server.port()) + "/ok";
  cfg.Targets = {
      MakeTarget("ok", ok, "HTTPGet"),
      MakeTarget("icmp", "127.0.0.1", "ICMP"),
      MakeTarget("missing", missing, "HTTPGet"),
      MakeTarget("chain", chain, "HTTPGet"),
      MakeTarget("bare", "bare-host", "HTTPGet"),
      MakeTarget("auth", with_password, "HTTPGet"),
  };
  HTTPMetrics family(nullptr, {.engine = testing::EngineHere(), .pool = testing::PoolHere()});
  testing::CollectNow(family, &cfg);
  auto s = Emitted(family);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"ok", ok}), 200);
  EXPECT_EQ(ValueOf(s, "http_get_content_bytes", {"ok", ok}), 5);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"missing", missing}), 404);
  EXPECT_EQ(ValueOf(s, "http_get_content_bytes", {"missing", missing}), 9);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"chain", chain}), 200);
  EXPECT_EQ(ValueOf(s, "http_get_content_bytes", {"chain", chain}), 5);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"bare", "bare-host"}), 0);
  EXPECT_EQ(ValueOf(s, "http_get_content_bytes", {"bare", "bare-host"}), 0);
  EXPECT_LT(ValueOf(s, "http_get_seconds", {"bare", "bare-host", "Total"}), 1.0);
  EXPECT_GT(ValueOf(s, "http_get_seconds", {"ok", ok, "Total"}), 0);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"auth", published}), 200);
  EXPECT_EQ(ValueOf(s, "http_get_targets"), 5);
  EXPECT_EQ(ValueOf(s, "http_get_up"), 1);
  // Three series per HTTP GET target, plus up and targets.
  EXPECT_EQ(s.size(), 5u * 3 + 2);
  for (const auto& sample : s) {
    for (const auto& v : sample.labels) EXPECT_EQ(v.find("secret"), std::string::npos);
  }
}

// Sum of the samples of `name` whose first label is `target_name`.
double SumOf(const std::vector<Sample>& samples, const std::string& name,
             const std::string& target_name) {
  double sum = 0;
  for (const auto& s : samples) {
    if (s.name == name && !s.labels.empty() && s.labels[0] == target_name) sum += s.value;
  }
  return sum;
}

// Under ThreadSanitizer too: scrapes read what the loop writes.
TEST(HTTPMetricsConcurrency, ContinuousGetsCountEveryAnswerByCode) {
  auto env = NoProxyEnv();
  CannedHttpServer server;
  const std::string ok = server.Url("/ok");
  const std::string missing = server.Url("/missing");
  const std::string with_password =
      "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/ok";
  const std::string published =
      "http://user:xxxxx@127.0.0.1:" + std::to_string(server.port()) + "/ok";
  NetworkConfig cfg;
  cfg.HTTPGet.Interval = std::chrono::milliseconds(50);
  cfg.HTTPGet.Continuous = true;
  cfg.Targets = {MakeTarget("ok", ok, "HTTPGet"), MakeTarget("missing", missing, "HTTPGet"),
                 MakeTarget("auth", with_password, "HTTPGet"),
                 MakeTarget("bare", "no-scheme", "HTTPGet")};
  HTTPMetrics family(nullptr, {.engine = testing::EngineHere(), .pool = testing::PoolHere()});
  family.PlanContinuous(&cfg);

  std::vector<Sample> s;
  ASSERT_TRUE(testing::WaitFor(std::chrono::seconds(20), std::chrono::milliseconds(20), [&] {
    s = Emitted(family);
    for (const char* name : {"ok", "missing", "auth", "bare"}) {
      if (SumOf(s, "http_get_requests_total", name) < 3) return false;
    }
    return true;
  }));
  testing::CollectNow(family, &cfg);
  s = Emitted(family);
  EXPECT_GE(ValueOf(s, "http_get_requests_total", {"ok", ok, "200"}), 3);
  EXPECT_GE(ValueOf(s, "http_get_requests_total", {"missing", missing, "404"}), 3);
  EXPECT_GE(ValueOf(s, "http_get_requests_total", {"auth", published, "200"}), 3);
  EXPECT_GE(ValueOf(s, "http_get_requests_total", {"bare", "no-scheme", "0"}), 3);
  // The latest outcome as the gauges have always told it; up follows the
  // last target, which never answers.
  EXPECT_EQ(ValueOf(s, "http_get_status", {"ok", ok}), 200);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"missing", missing}), 404);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"bare", "no-scheme"}), 0);
  EXPECT_EQ(ValueOf(s, "http_get_up"), 0);
  EXPECT_EQ(ValueOf(s, "http_get_targets"), 4);
  for (const auto& sample : s) {
    for (const auto& v : sample.labels) EXPECT_EQ(v.find("secret"), std::string::npos);
  }
  // Every GET is timed, failed ones too.
  uint64_t histogram_count = 0;
  family.CollectMetrics([&](ConstMetric m) {
    if (m.desc->fq_name == "http_get_duration_seconds" && m.label_values[0] == "missing") {
      histogram_count = m.histogram->count;
    }
  });
  EXPECT_GE(histogram_count, 3u);

  // Off again: the next scrape GETs, and the counters are gone.
  cfg.HTTPGet.Continuous = false;
  family.PlanContinuous(&cfg);
  testing::CollectNow(family, &cfg);
  s = Emitted(family);
  EXPECT_EQ(SumOf(s, "http_get_requests_total", "ok"), 0);
}

TEST(HTTPMetricsTest, UpFollowsTheLastTarget) {
  auto env = NoProxyEnv();
  CannedHttpServer server;
  const Target good = MakeTarget("good", server.Url("/ok"), "HTTPGet");
  const Target bad = MakeTarget("bad", "no-scheme", "HTTPGet");
  struct Case {
    std::vector<Target> targets;
    double up;
  } cases[] = {{{bad, good}, 1}, {{good, bad}, 0}, {{}, 1}};
  for (const auto& c : cases) {
    HTTPMetrics family(nullptr, {.engine = testing::EngineHere(), .pool = testing::PoolHere()});
    NetworkConfig cfg;
    cfg.Targets = c.targets;
    testing::CollectNow(family, &cfg);
    auto s = Emitted(family);
    EXPECT_EQ(ValueOf(s, "http_get_up"), c.up);
    EXPECT_EQ(ValueOf(s, "http_get_targets"), static_cast<double>(c.targets.size()));
  }
}

TEST(HTTPMetricsTest, SlowAnswerIsAFailureAfterThreeSeconds) {
  auto env = NoProxyEnv();
  CannedHttpServer server;
  HTTPMetrics family(nullptr, {.engine = testing::EngineHere(), .pool = testing::PoolHere()});
  NetworkConfig cfg;
  cfg.Targets.push_back(MakeTarget("slow", server.Url("/slow"), "HTTPGet"));
  testing::CollectNow(family, &cfg);
  std::map<std::string, double> got;
  family.CollectMetrics([&](ConstMetric m) { got[m.desc->fq_name] = m.value; });
  EXPECT_EQ(got["http_get_status"], 0);
  EXPECT_EQ(got["http_get_content_bytes"], 0);
  EXPECT_EQ(got["http_get_up"], 0);
  EXPECT_GE(got["http_get_seconds"], 2.9);
  EXPECT_LT(got["http_get_seconds"], 6.0);
}

TEST(HTTPMetricsTest, NullConfigIsLoggedAndChangesNothing) {
  std::vector<std::string> lines;
  auto logger =
      std::make_shared<StructuredLogger>([&](std::string_view line) { lines.emplace_back(line); });
  HTTPMetrics family(logger, {.engine = testing::EngineHere(), .pool = testing::PoolHere()});
  testing::CollectNow(family, nullptr);
  EXPECT_TRUE(Emitted(family).empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HTTPGet config is nil"), std::string::npos);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
}

}  // namespace
}  // namespace reachmeter
