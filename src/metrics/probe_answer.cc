/*
 * Turns the samples a family published for one target into a verdict and a metrics snapshot.
 * Succeeded picks its rule by module type and reads status or loss samples by metric name; a type
 * it does not know counts as not reached. AnswerOf does not judge: it takes the verdict from its
 * caller, appends it and the duration as two more samples, and replays the lot through a registry
 * made for this one answer.
 */
#include "metrics/probe_answer.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

namespace reachmeter {
namespace {

// Replays a finished probe's samples into a registry's collection.
class Samples : public Collector {
 public:
  explicit Samples(std::vector<ConstMetric> samples) : samples_(std::move(samples)) {}
  void Describe(const DescSink& sink) override {
    // Samples that share a descriptor announce it once; descriptors are told apart by address, not
    // by name.
    std::set<const Desc*> seen;
    for (const auto& m : samples_) {
      if (seen.insert(m.desc.get()).second) sink(m.desc);
    }
  }
  void Collect(const MetricSink& sink) override {
    for (const auto& m : samples_) sink(m);
  }

 private:
  std::vector<ConstMetric> samples_;
};

const std::string* LabelOf(const ConstMetric& m, std::string_view label) {
  const auto& names = m.desc->label_names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == label) return &m.label_values[i];
  }
  return nullptr;
}

std::shared_ptr<const Desc> SuccessDesc() {
  // A static, so that repeated answers share one descriptor object.
  static const auto d = std::make_shared<const Desc>(
      Desc{"probe_success", "Whether the probe reached the target", {}});
  return d;
}
std::shared_ptr<const Desc> DurationDesc() {
  static const auto d = std::make_shared<const Desc>(
      Desc{"probe_duration_seconds", "How long the probe took in seconds", {}});
  return d;
}

}  // namespace

bool Succeeded(const std::string& type, const std::vector<ConstMetric>& samples) {
  auto all_of_metric = [&](std::string_view name, auto ok) {
    size_t n = 0;
    for (const auto& m : samples) {
      if (m.desc->fq_name != name) continue;
      ++n;
      if (!ok(m)) return false;
    }
    // No sample at all is a failure: a family that published nothing for the target must not pass
    // as reached.
    return n > 0;
  };
  auto is_one = [](const ConstMetric& m) { return m.value == 1; };
  auto ping = [&] { return all_of_metric("ping_status", is_one); };
  auto trace = [&] {
    // The deepest hop (the destination, when it answered) lost not every probe.
    long deepest = -1;
    double loss = 1;
    for (const auto& m : samples) {
      if (m.desc->fq_name != "mtr_rtt_seconds") continue;
      const std::string* type_label = LabelOf(m, "type");
      const std::string* ttl = LabelOf(m, "ttl");
      if (type_label == nullptr || ttl == nullptr || *type_label != "loss") continue;
      const long t = std::strtol(ttl->c_str(), nullptr, 10);
      // Hops may come in any order. With loss 0 at ttl 1, 1 at ttl 2 and 0.5 at ttl 3, the last
      // one stands and the target counts as reached; with no loss row, deepest stays -1 and it
      // does not.
      if (t > deepest) {
        deepest = t;
        loss = m.value;
      }
    }
    return deepest >= 0 && loss < 1;
  };
  if (type == "ICMP") return ping();
  if (type == "MTR") return trace();
  if (type == "ICMP+MTR") return ping() && trace();
  if (type == "TCP") return all_of_metric("tcp_connection_status", is_one);
  if (type == "HTTPGet") {
    return all_of_metric("http_get_status",
                         [](const ConstMetric& m) { return m.value > 0 && m.value < 400; });
  }
  return false;
}

ProbeAnswer AnswerOf(std::vector<ConstMetric> samples, bool success, Duration took) {
  samples.emplace_back(SuccessDesc(), success ? 1 : 0, std::vector<std::string>{});
  samples.emplace_back(DurationDesc(), DurationSeconds(took), std::vector<std::string>{});
  MetricsRegistry registry;
  ProbeAnswer answer;
  if (auto st = registry.Register(std::make_shared<Samples>(std::move(samples))); !st) {
    return ProbeAnswer{500, st.error().message, nullptr};
  }
  // The samples are at hand: the collection completes before Collect returns.
  registry.Collect([&answer](Result<MetricsSnapshot> snap) {
    if (!snap) {
      answer = ProbeAnswer{500, snap.error().message, nullptr};
      return;
    }
    answer.snapshot = std::make_shared<const MetricsSnapshot>(std::move(*snap));
  });
  return answer;
}

}  // namespace reachmeter
