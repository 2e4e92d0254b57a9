#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/families.h"
#include "support/collect_now.h"
#include "support/lab.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using Values = std::vector<std::string>;

// The family runs in a child of this program started with `ip netns exec`
// in the prober namespace: only such a process sees the lab's hosts file,
// where pair.lab has two addresses. The child learns the lab's addresses
// from this variable ("target answering r1 r2 r3").
constexpr char kChildEnv[] = "REACHMETER_MTR_LAB_CHILD";

class MTRMetricsLabTest : public testlab::LabTest {};

TEST_F(MTRMetricsLabTest, NameWithTwoAddresses) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string addrs;
  for (const char* key : {"target", "answering", "r1", "r2", "r3"}) {
    addrs += (addrs.empty() ? "" : " ") + lab().Addr(key);
  }
  const auto r = lab().Exec("p", std::string(kChildEnv) + "='" + addrs + "' " + self +
                                     " --gtest_filter=MTRMetricsLabChild.*");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << r.output;
}

// Series of one metric, keyed by label values in label-name order.
using Series = std::map<Values, double>;

TEST(MTRMetricsLabChild, TracesEveryAddressOfTheName) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs inside the lab's prober namespace only";
  std::istringstream in(env);
  std::string target, answering, r1, r2, r3;
  in >> target >> answering >> r1 >> r2 >> r3;
  ASSERT_FALSE(r3.empty()) << env;

  std::vector<std::string> log;
  auto logger = std::make_shared<const StructuredLogger>(
      [&](std::string_view line) { log.emplace_back(line); }, SlogLevel::kDebug);
  // The system configuration: this namespace's hosts file.
  MTRMetrics metrics(logger, testing::ContextHere());

  NetworkConfig config;
  config.MTR = MTRConfig{.Interval = std::chrono::seconds(60),
                         .Timeout = std::chrono::seconds(1),
                         .MaxHops = 30,
                         .Count = 3};
  Target pair;
  pair.Name = "pair";
  pair.Host = "pair.lab";
  pair.Type = "MTR";
  config.Targets.push_back(pair);
  testing::CollectNow(metrics, &config);

  std::map<std::string, Series> s;
  metrics.CollectMetrics([&](ConstMetric m) { s[m.desc->fq_name][m.label_values] = m.value; });

  EXPECT_THAT(s["mtr_up"], ElementsAre(Pair(Values{}, 1.0)));
  EXPECT_THAT(s["mtr_targets"], ElementsAre(Pair(Values{}, 1.0)));
  // Both addresses traced, each four hops: r1, r2, r3, then the address.
  EXPECT_THAT(s["mtr_hops"], UnorderedElementsAre(Pair(Values{"pair", target}, 4.0),
                                                  Pair(Values{"pair", answering}, 4.0)));
  EXPECT_THAT(s["mtr_rtt_seconds"], SizeIs(2 * 4 * 10));
  EXPECT_THAT(s["mtr_rtt_snt_count"], SizeIs(2 * 4));
  EXPECT_THAT(s["mtr_rtt_snt_fail_count"], SizeIs(2 * 4));
  for (const std::string& dest : {target, answering}) {
    const std::string path[] = {r1, r2, r3, dest};
    for (int ttl = 1; ttl <= 4; ++ttl) {
      SCOPED_TRACE(dest + " TTL " + std::to_string(ttl));
      const Values hop = {"pair", dest, std::to_string(ttl), path[ttl - 1]};
      Values typed = hop;
      typed.push_back("loss");
      ASSERT_TRUE(s["mtr_rtt_seconds"].contains(typed));
      EXPECT_EQ(s["mtr_rtt_seconds"][typed], 0.0);
      typed.back() = "mean";
      EXPECT_GT(s["mtr_rtt_seconds"][typed], 0.0);
      EXPECT_EQ(s["mtr_rtt_snt_count"][hop], 3.0);
      EXPECT_EQ(s["mtr_rtt_snt_fail_count"][hop], 0.0);
      EXPECT_GT(s["mtr_rtt_snt_seconds"][hop], 0.0);
    }
  }

  int executed = 0;
  for (const auto& line : log) {
    if (line.find("Executing MTR") != std::string::npos) ++executed;
  }
  EXPECT_EQ(executed, 2);
}

}  // namespace
}  // namespace reachmeter
