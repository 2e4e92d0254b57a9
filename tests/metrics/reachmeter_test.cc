/*
 * Tests the collector that joins the ping, tcp, http_get and mtr families, through its public
 * calls: Describe, Collect, Start and registration in a MetricsRegistry. The configurations have
 * no targets or are not loaded at all, so what is checked is the frame around the probes and not
 * their results. The fixture supplies a logger that gathers its lines in a vector and a holder
 * with a loaded configuration.
 */
#include "metrics/reachmeter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "support/collect_now.h"
#include "support/probe_runs.h"
#include "support/support.h"

namespace reachmeter {
namespace {


class ReachmeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink writes into this fixture's `lines_`, so nothing may log through the logger once the
    // test object is gone.
    logger_ = std::make_shared<StructuredLogger>(
        [this](std::string_view line) { lines_.emplace_back(line); });
  }

  // A holder with a loaded configuration that has no targets.
  std::shared_ptr<SafeConfig> EmptyTargets() {
    // The directory belongs to this scope, so the file has to be loaded before returning; callers
    // get the holder and not the path.
    testing::TempDir dir;
    const std::string path =
        dir.Write("reachmeter.yaml",
                  "icmp: {interval: 5s}\nmtr: {interval: 5s, max-hops: 30, count: 10}\n"
                  "tcp: {interval: 5s}\nhttp_get: {interval: 15s}\ntargets: []\n");
    auto holder = std::make_shared<SafeConfig>();
    auto st = holder->ReloadConfigForHost(path, "test-host");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns one.
    EXPECT_TRUE(st.has_value()) << st.error().message;
    return holder;
  }

  std::shared_ptr<StructuredLogger> logger_;
  std::vector<std::string> lines_;
};

TEST_F(ReachmeterTest, NoTargetsGivesUpAndZeroTargetsForEveryFamily) {
  MetricsRegistry registry;
  auto collector = NewReachmeter(logger_, EmptyTargets(), testing::ContextHere());
  ASSERT_TRUE(registry.Register(collector).has_value());
  ASSERT_TRUE(RegisterPrometheus(registry).has_value());
  auto families = testing::GatherNow(registry);
  ASSERT_TRUE(families.has_value()) << families.error().message;
  std::map<std::string, double> got;
  for (const auto& f : *families) {
    // With no targets, a family has its one sample without labels. A second sample would mean that
    // a series per target had slipped in.
    ASSERT_EQ(f.metric.size(), 1u) << f.name;
    EXPECT_TRUE(f.metric[0].label.empty()) << f.name;
    got[f.name] = f.metric[0].gauge.value;
  }
  // Comparing whole maps also fails on an extra family, so a new family without targets has to be
  // added here.
  EXPECT_EQ(got, (std::map<std::string, double>{{"http_get_targets", 0},
                                                {"http_get_up", 1},
                                                {"mtr_targets", 0},
                                                {"mtr_up", 1},
                                                {"ping_targets", 0},
                                                {"ping_up", 1},
                                                {"tcp_targets", 0},
                                                {"tcp_up", 1}}));
}

// This holder never loaded a file. The warning must come once for the collector, not once for each
// of the four families.
TEST_F(ReachmeterTest, NullConfigWarnsAndEmitsNothing) {
  auto collector = NewReachmeter(logger_, std::make_shared<SafeConfig>(), testing::ContextHere());
  int samples = 0;
  testing::CollectNow(*collector, [&](ConstMetric) { ++samples; });
  EXPECT_EQ(samples, 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("level=WARN msg=\"Config is nil\""), std::string::npos) << lines_[0];
}

TEST_F(ReachmeterTest, DescribesAllFourFamiliesInOrder) {
  auto collector = NewReachmeter(logger_, EmptyTargets(), testing::ContextHere());
  std::vector<std::string> prefixes;
  collector->Describe([&](const std::shared_ptr<const Desc>& d) {
    // Cuts at the first underscore, so http_get_up gives "http". Only neighbouring repeats are
    // merged: if families were interleaved, a prefix would show up twice and the comparison would
    // fail.
    std::string p = d->fq_name.substr(0, d->fq_name.find('_'));
    if (prefixes.empty() || prefixes.back() != p) prefixes.push_back(p);
  });
  EXPECT_EQ(prefixes, (std::vector<std::string>{"ping", "tcp", "http", "mtr"}));

  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(collector).has_value());
  // A second collector describes the same metrics, and the registry must refuse it.
  EXPECT_FALSE(registry.Register(NewReachmeter(logger_, EmptyTargets(), testing::ContextHere())).has_value());
}

// Even without targets, Start succeeds and logs its line; the exact count keeps other INFO lines
// from creeping in.
TEST_F(ReachmeterTest, StartLogsOneLine) {
  ASSERT_TRUE(NewReachmeter(logger_, EmptyTargets(), testing::ContextHere())->Start().has_value());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("level=INFO msg=\"Starting network monitors...\""), std::string::npos)
      << lines_[0];
}

}  // namespace
}  // namespace reachmeter
