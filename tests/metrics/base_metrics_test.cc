/*
 * Checks that baseMetrics keeps the last value for each set of label values of a defined metric. A
 * test defines a metric with addMetric, sets values by a map of labels, and reads them back in one
 * of three ways: as sorted samples through Emitted, as exposition text through a registry and
 * StoreCollector, or as a snapshot that shares label strings. Defining comes first, since a value
 * for an undefined name is dropped and a new definition empties the metric.
 */
#include "metrics/base_metrics.h"
#include "support/collect_now.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <sstream>

namespace reachmeter {
namespace {

struct Sample {
  std::string name;
  std::vector<std::string> labels;
  double value;
  // Gives Emitted an order to sort by, so expected lists can be written by name, then labels,
  // whatever order the store uses.
  bool operator<(const Sample& o) const {
    return std::tie(name, labels, value) < std::tie(o.name, o.labels, o.value);
  }
  bool operator==(const Sample&) const = default;
};

std::vector<Sample> Emitted(const baseMetrics& store) {
  std::vector<Sample> out;
  store.Collect([&](ConstMetric m) { out.push_back({m.desc->fq_name, m.label_values, m.value}); });
  std::sort(out.begin(), out.end());
  return out;
}

// Exposes one store to a registry.
class StoreCollector : public Collector {
 public:
  // Keeps a reference only, so the store must outlive the collector and the registry that holds
  // it.
  explicit StoreCollector(baseMetrics& store) : store_(store) {}
  void Describe(const DescSink& sink) override { store_.Describe(sink); }
  void Collect(const MetricSink& sink) override { store_.Collect(sink); }

 private:
  baseMetrics& store_;
};

TEST(BaseMetricsTest, LabelValuesFollowLabelNameOrder) {
  // Values are placed by the definition's label order, name then target, not by their order here.
  // The extra label is ignored, and a missing one becomes an empty string.
  const Labels full{{"target", "b"}, {"name", "a"}, {"extra", "ignored"}};
  const Labels partial{{"target", "t"}};
  struct Case {
    const Labels* labels;
    std::vector<std::string> values;
  } cases[] = {
      {&full, {"a", "b"}},
      {nullptr, {"", ""}},
      {&partial, {"", "t"}},
  };
  for (const auto& c : cases) {
    baseMetrics s("tcp");
    s.addMetric("pair", "A pair", {"name", "target"});
    s.setMetricWithLabels("pair", c.labels, 2.5);
    EXPECT_EQ(Emitted(s), (std::vector<Sample>{{"tcp_pair", c.values, 2.5}}));
  }
}

TEST(BaseMetricsTest, SeriesAreOverwrittenAndNeverRemoved) {
  baseMetrics store("ping");
  store.addMetric("up", "Exporter state", {});
  store.addMetric("status", "Ping Status", {"name", "target_ip"});
  for (double v : {1.0, 0.0, 1.0}) store.setMetricWithLabels("up", nullptr, v);
  store.setMetricWithLabels("status", Labels{{"name", "n"}, {"target_ip", "10.0.0.1"}}, 1);
  // The host now resolves elsewhere; the old series stays with its last value.
  store.setMetricWithLabels("status", Labels{{"name", "n"}, {"target_ip", "10.0.0.2"}}, 0);
  // No metric of this name was added, so the value is ignored and no series appears.
  store.setMetricWithLabels("undefined", nullptr, 7);
  EXPECT_EQ(Emitted(store), (std::vector<Sample>{{"ping_status", {"n", "10.0.0.1"}, 1},
                                                 {"ping_status", {"n", "10.0.0.2"}, 0},
                                                 {"ping_up", {}, 1}}));
}

TEST(BaseMetricsTest, RedefiningAMetricDropsItsSeries) {
  baseMetrics store("mtr");
  store.addMetric("hops", "Number of route hops", {"name"});
  store.setMetricWithLabels("hops", Labels{{"name", "a"}}, 3);
  store.addMetric("hops", "Number of route hops", {"name", "target"});
  // The old series had one label value and the new definition asks for two, so it cannot be
  // carried over.
  EXPECT_TRUE(Emitted(store).empty());
  std::vector<std::vector<std::string>> label_names;
  store.Describe(
      [&](const std::shared_ptr<const Desc>& d) { label_names.push_back(d->label_names); });
  EXPECT_EQ(label_names, (std::vector<std::vector<std::string>>{{"name", "target"}}));
}

TEST(BaseMetricsTest, LabelSetsMadeBeforeADefinitionServeIt) {
  baseMetrics store("ping");
  store.addMetric("status", "Ping Status", {"name"});
  store.setMetricWithLabels("status", Labels{{"name", "a"}}, 1);
  // The same labels again, and a metric added after the set was made.
  store.addMetric("status", "Ping Status", {"name"});
  store.addMetric("loss_percent", "Packet loss in percent", {"name"});
  // Even the same definition given again empties the metric.
  EXPECT_TRUE(Emitted(store).empty());
  // The first round creates the series from labels the store has seen before, the second
  // overwrites them, so 0.25 is left.
  for (double v : {0.5, 0.25}) {
    store.setMetricWithLabels("status", Labels{{"name", "a"}}, v);
    store.setMetricWithLabels("loss_percent", Labels{{"name", "a"}}, v);
  }
  EXPECT_EQ(Emitted(store), (std::vector<Sample>{{"ping_loss_percent", {"a"}, 0.25},
                                                 {"ping_status", {"a"}, 0.25}}));
}

TEST(BaseMetricsTest, StoresAreIndependent) {
  baseMetrics a("tcp"), b("ping");
  a.addMetric("up", "Exporter state", {});
  b.addMetric("up", "Exporter state", {});
  a.setMetricWithLabels("up", nullptr, 1);
  EXPECT_EQ(Emitted(a).size(), 1u);
  // A metric that is defined but never set emits nothing.
  EXPECT_TRUE(Emitted(b).empty());
}

TEST(BaseMetricsTest, SeparatorAndQuotesInLabelValuesSurviveExposition) {
  auto store = std::make_shared<baseMetrics>("http");
  store->addMetric("get_status", "HTTP Get Status", {"name", "target"});
  // Joined with a | the two label sets would give the same text, a|b|say "hi"|, so a store that
  // used such a key would merge them. Two series must come out, with 200 and 404 kept apart.
  store->setMetricWithLabels("get_status", Labels{{"name", "a|b"}, {"target", "say \"hi\"|"}}, 200);
  store->setMetricWithLabels("get_status", Labels{{"name", "a"}, {"target", "b|say \"hi\"|"}}, 404);
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<StoreCollector>(*store)).has_value());
  auto families = testing::GatherNow(registry);
  ASSERT_TRUE(families.has_value()) << families.error().message;
  ASSERT_EQ(families->size(), 1u);
  ASSERT_EQ((*families)[0].metric.size(), 2u);
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, *families);
  EXPECT_NE(text.str().find("http_get_status{name=\"a|b\",target=\"say \\\"hi\\\"|\"} 200"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("http_get_status{name=\"a\",target=\"b|say \\\"hi\\\"|\"} 404"),
            std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace reachmeter

namespace reachmeter {
namespace {

TEST(BaseMetricsTest, SnapshotsShareInternedLabelsKeepOrderAndOutliveTheStore) {
  auto store = std::make_shared<baseMetrics>("ping");
  const std::vector<std::string> labels = {"target_ip", "name"};
  store->addMetric("status", "Ping Status", labels);
  store->addMetric("loss_percent", "Packet loss in percent", labels);
  // Written out of order, and again.
  for (const char* name : {"c", "a", "b", "a|x", "a"}) {
    // The name a comes twice and overwrites itself, so five rounds leave four series in each
    // metric.
    const Labels l{{"name", name}, {"target_ip", "10.0.0.1"}};
    store->setMetricWithLabels("status", l, 1);
    store->setMetricWithLabels("loss_percent", l, 0.5);
  }
  SnapshotPart part;
  store->Collect(MetricSink(&part));
  // The snapshot must share ownership of the label strings and descriptions, or the reads below
  // would touch freed memory.
  store.reset();  // the snapshot keeps what it points to
  ASSERT_EQ(part.runs().size(), 2u);
  // Holds addresses, not texts, of the labels in each run; the two lists match only if both
  // metrics share the same strings.
  std::vector<std::vector<const std::string*>> pointers;
  for (const auto& run : part.runs()) {
    EXPECT_TRUE(run.sorted);
    std::vector<std::string> names;
    pointers.emplace_back();
    for (const SeriesRef& s : run.series) {
      // Indexes follow the definition's order, so 0 is target_ip and 1 is name, although the
      // sorting puts name first.
      names.push_back(s.label(1));
      EXPECT_EQ(s.label(0), "10.0.0.1");
      EXPECT_EQ(&s.label(0), &run.series[0].label(0));  // one copy of a value in every set
      pointers.back().push_back(&s.label(0));
      pointers.back().push_back(&s.label(1));
    }
    // Sorted by the label pairs in name order: name first.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a|x", "b", "c"})) << run.desc->fq_name;
  }
  // One copy of each target's labels for both metrics.
  EXPECT_EQ(pointers[0], pointers[1]);
}

}  // namespace
}  // namespace reachmeter
