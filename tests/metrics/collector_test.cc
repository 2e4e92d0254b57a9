/*
 * Runs the metrics registry against small fake collectors and checks what it refuses and what it
 * publishes. A collector is first asked to describe itself when it is registered, where a name
 * clash is refused, and is asked for samples only when testing::GatherNow runs, where bad samples
 * make the whole gather fail. The fakes hand out preset descriptors and samples, and two of them
 * share an atomic counter that shows which ran first. The last test covers the separate
 * program-side Registry, which forwards the samples of its metrics and has no descriptors to
 * offer.
 */
#include "metrics/collector.h"

#include <gtest/gtest.h>

#include <atomic>

#include "metrics/reachmeter.h"
#include "support/collect_now.h"

namespace reachmeter {
namespace {

// Leaves the metric type at Desc's default, which the sorting test below sees published as a
// gauge. A test that needs a counter has to build its Desc by hand.
std::shared_ptr<const Desc> MakeDesc(std::string name, std::string help,
                                     std::vector<std::string> labels) {
  return std::make_shared<const Desc>(Desc{std::move(name), std::move(help), std::move(labels)});
}

// A collector with fixed descriptors and fixed samples.
class FixedCollector : public Collector {
 public:
  // Descriptors and samples are taken separately and never compared here, so a test can pair a
  // valid descriptor with samples that contradict it.
  FixedCollector(std::vector<std::shared_ptr<const Desc>> descs, std::vector<ConstMetric> samples)
      : descs_(std::move(descs)), samples_(std::move(samples)) {}
  void Describe(const DescSink& sink) override {
    for (const auto& d : descs_) sink(d);
  }
  void Collect(const MetricSink& sink) override {
    for (const auto& s : samples_) sink(s);
  }

 private:
  std::vector<std::shared_ptr<const Desc>> descs_;
  std::vector<ConstMetric> samples_;
};

TEST(MetricsRegistryTest, RefusesConflictingDescriptors) {
  auto up = MakeDesc("tcp_up", "Exporter state", {});
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<const Desc>> second;
    // The expected outcome of the second registration; the first one, of `up` alone, must succeed
    // in each case.
    bool accepted;
  } cases[] = {
      {"same name again", {MakeDesc("tcp_up", "Exporter state", {})}, false},
      {"same name, other help", {MakeDesc("tcp_up", "Other", {})}, false},
      {"same name, other labels", {MakeDesc("tcp_up", "Exporter state", {"x"})}, false},
      {"name twice within one collector, different help",
       {MakeDesc("ping_up", "a", {}), MakeDesc("ping_up", "b", {})},
       false},
      {"other name", {MakeDesc("ping_up", "Exporter state", {})}, true},
      {"describes nothing", {}, true},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, because two of the cases use the name ping_up and would
    // otherwise clash with one another instead of with tcp_up.
    MetricsRegistry registry;
    ASSERT_TRUE(registry
                    .Register(std::make_shared<FixedCollector>(
                        std::vector<std::shared_ptr<const Desc>>{up}, std::vector<ConstMetric>{}))
                    .has_value());
    auto st =
        registry.Register(std::make_shared<FixedCollector>(c.second, std::vector<ConstMetric>{}));
    EXPECT_EQ(st.has_value(), c.accepted) << c.name;
  }
}

TEST(MetricsRegistryTest, GatherSortsFamiliesAndSeries) {
  // The labels are declared with zeta first, and the sample values below follow that declared
  // order: {"z1", "a2"} means zeta=z1 and alpha=a2.
  auto b = MakeDesc("b_metric", "B", {"zeta", "alpha"});
  auto a = MakeDesc("a_metric", "A", {});
  MetricsRegistry registry;
  // b_metric is registered before a_metric, so finding a_metric first in the result shows sorting
  // by name and not registration order.
  ASSERT_TRUE(registry
                  .Register(std::make_shared<FixedCollector>(
                      std::vector<std::shared_ptr<const Desc>>{b},
                      std::vector<ConstMetric>{
                          {b, 1, {"z1", "a2"}}, {b, 2, {"z0", "a2"}}, {b, 3, {"z9", "a1"}}}))
                  .has_value());
  ASSERT_TRUE(
      registry
          .Register(std::make_shared<FixedCollector>(std::vector<std::shared_ptr<const Desc>>{a},
                                                     std::vector<ConstMetric>{{a, 7, {}}}))
          .has_value());
  auto families = testing::GatherNow(registry);
  ASSERT_TRUE(families.has_value()) << families.error().message;
  // Fatal, because the lines below index both families without a further check.
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].name, "a_metric");
  EXPECT_EQ((*families)[0].metric[0].gauge.value, 7);
  const auto& fam = (*families)[1];
  EXPECT_EQ(fam.name, "b_metric");
  EXPECT_EQ(fam.help, "B");
  EXPECT_EQ(fam.type, prometheus::MetricType::Gauge);
  // Labels in name order; series ordered by those labels' values.
  std::vector<double> order;
  for (const auto& m : fam.metric) {
    ASSERT_EQ(m.label.size(), 2u);
    EXPECT_EQ(m.label[0].name, "alpha");
    EXPECT_EQ(m.label[1].name, "zeta");
    order.push_back(m.gauge.value);
  }
  // Sorting compares alpha before zeta. Sample 3 has alpha=a1 and comes first; samples 2 and 1
  // share alpha=a2, so zeta decides and z0 goes before z1. That gives 3, 2, 1, the reverse of the
  // order in which they were collected.
  EXPECT_EQ(order, (std::vector<double>{3, 2, 1}));
}

// A collector that counts how many other collections had finished when it ran.
class WatchingCollector : public Collector {
 public:
  WatchingCollector(std::shared_ptr<const Desc> desc, std::shared_ptr<std::atomic<int>> finished)
      : desc_(std::move(desc)), finished_(std::move(finished)) {}
  void Describe(const DescSink& sink) override { sink(desc_); }
  // The counter is read at the moment of collection, so the sample's value records how many
  // finishing collectors were done by then.
  void Collect(const MetricSink& sink) override { sink(ConstMetric{desc_, double(*finished_), {}}); }

 private:
  std::shared_ptr<const Desc> desc_;
  std::shared_ptr<std::atomic<int>> finished_;
};

// A fixed collector that counts itself finished.
class FinishingCollector : public FixedCollector {
 public:
  FinishingCollector(std::shared_ptr<const Desc> desc, std::shared_ptr<std::atomic<int>> finished)
      : FixedCollector({desc}, {ConstMetric{desc, 1, {}}}), finished_(std::move(finished)) {}
  void Collect(const MetricSink& sink) override {
    FixedCollector::Collect(sink);
    // Counted after the samples have been handed over, so a watcher that sees the new count knows
    // this collection has delivered everything.
    ++*finished_;
  }

 private:
  std::shared_ptr<std::atomic<int>> finished_;
};

TEST(MetricsRegistryTest, TrailingCollectorsRunLastAndFollowInTheExposition) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto early = MakeDesc("a_self", "self", {});
  auto counter = MakeDesc("b_self_total", "counter", {});
  // A Desc behind a pointer to const can't be changed, so a new one is built from the same name
  // and help with the counter type added.
  counter = std::make_shared<const Desc>(
      Desc{counter->fq_name, counter->help, {}, prometheus::MetricType::Counter});
  MetricsRegistry registry;
  // The trailing collectors are registered before the ordinary ones, so running last can't be a
  // result of registration order.
  ASSERT_TRUE(registry.RegisterTrailing(std::make_shared<WatchingCollector>(early, finished))
                  .has_value());
  ASSERT_TRUE(registry
                  .RegisterTrailing(std::make_shared<FixedCollector>(
                      std::vector<std::shared_ptr<const Desc>>{counter},
                      std::vector<ConstMetric>{{counter, 5, {}}}))
                  .has_value());
  for (const char* name : {"z_family", "m_family"}) {
    ASSERT_TRUE(
        registry.Register(std::make_shared<FinishingCollector>(MakeDesc(name, "f", {}), finished))
            .has_value());
  }
  // A trailing collector's names are checked against the others' as well.
  EXPECT_FALSE(registry.RegisterTrailing(std::make_shared<WatchingCollector>(
                                             MakeDesc("m_family", "f", {}), finished))
                   .has_value());

  auto families = testing::GatherNow(registry);
  ASSERT_TRUE(families.has_value()) << families.error().message;
  std::vector<std::string> names;
  for (const auto& f : *families) names.push_back(f.name);
  // Ordinary families come first, sorted among themselves, and the trailing ones follow. A single
  // sort by name would have put a_self at the front.
  EXPECT_EQ(names, (std::vector<std::string>{"m_family", "z_family", "a_self", "b_self_total"}));
  // Both finishing collectors must have added one before the watcher ran, hence 2.
  EXPECT_EQ((*families)[2].metric[0].gauge.value, 2) << "ran before the others finished";
  EXPECT_EQ((*families)[3].type, prometheus::MetricType::Counter);
  EXPECT_EQ((*families)[3].metric[0].counter.value, 5);
}

TEST(MetricsRegistryTest, GatherRejectsInconsistentSamples) {
  auto d = MakeDesc("x_metric", "X", {"a", "b"});
  struct Case {
    std::string name;
    std::vector<ConstMetric> samples;
    // A part of the expected error text, looked up with find, so the wording around it is free to
    // differ.
    std::string message;
  } cases[] = {
      {"too few label values", {{d, 1, {"only"}}}, "has 1 label values but 2 label names"},
      {"too many label values", {{d, 1, {"a", "b", "c"}}}, "has 3 label values but 2 label names"},
      {"same series twice", {{d, 1, {"a", "b"}}, {d, 2, {"a", "b"}}}, "collected before"},
  };
  for (const auto& c : cases) {
    MetricsRegistry registry;
    // Registration succeeds in all three cases since the descriptor itself is fine; the faulty
    // samples come to light only in the gather.
    ASSERT_TRUE(registry
                    .Register(std::make_shared<FixedCollector>(
                        std::vector<std::shared_ptr<const Desc>>{d}, c.samples))
                    .has_value());
    auto got = testing::GatherNow(registry);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().message.find(c.message), std::string::npos)
        << c.name << ": " << got.error().message;
  }
}

class RecordingMetric : public Metric {
 public:
  RecordingMetric(std::shared_ptr<const Desc> desc, double v) : desc_(std::move(desc)), v_(v) {}
  void Collect(const MetricSink& sink) override { sink(ConstMetric{desc_, v_, {}}); }

 private:
  std::shared_ptr<const Desc> desc_;
  double v_;
};

TEST(ProgramRegistryTest, CollectsItsMetricsInOrderAndDescribesNothing) {
  Registry registry;
  auto d1 = MakeDesc("one", "1", {});
  auto d2 = MakeDesc("two", "2", {});
  registry.Register(std::make_shared<RecordingMetric>(d1, 1));
  registry.Register(std::make_shared<RecordingMetric>(d2, 2));
  EXPECT_EQ(registry.GetMetrics().size(), 2u);
  int described = 0;
  registry.Describe([&](const std::shared_ptr<const Desc>&) { ++described; });
  // An empty description is accepted on registration, as the "describes nothing" case above shows,
  // so names from here can't be checked in advance.
  EXPECT_EQ(described, 0);
  std::vector<std::string> names;
  registry.Collect([&](ConstMetric m) { names.push_back(m.desc->fq_name); });
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace reachmeter
