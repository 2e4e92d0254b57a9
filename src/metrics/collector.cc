#include "metrics/collector.h"

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

namespace reachmeter {

Status MetricsRegistry::Register(std::shared_ptr<Collector> collector) {
  return Add(std::move(collector), false);
}

Status MetricsRegistry::RegisterTrailing(std::shared_ptr<Collector> collector) {
  return Add(std::move(collector), true);
}

Status MetricsRegistry::Add(std::shared_ptr<Collector> collector, bool trailing) {
  std::vector<std::shared_ptr<const Desc>> new_descs;
  collector->Describe([&](const std::shared_ptr<const Desc>& d) { new_descs.push_back(d); });
  std::lock_guard lock(mu_);
  std::map<std::string, std::shared_ptr<const Desc>> seen;
  for (const auto& d : new_descs) {
    auto [it, inserted] = seen.emplace(d->fq_name, d);
    if (!inserted && (it->second->help != d->help || it->second->label_names != d->label_names ||
                      it->second->type != d->type)) {
      return Errorf("descriptor {} is described twice with different help or labels", d->fq_name);
    }
    for (const auto& old : descs_) {
      if (old->fq_name == d->fq_name) {
        return Errorf(
            "a previously registered descriptor with the same fully-qualified name as {} has "
            "different label names or a different help string",
            d->fq_name);
      }
    }
  }
  for (const auto& [name, d] : seen) descs_.push_back(d);
  (trailing ? trailing_ : collectors_).push_back(std::move(collector));
  return {};
}

Result<std::vector<prometheus::MetricFamily>> MetricsRegistry::Gather(NativeHistograms* native) {
  std::vector<std::shared_ptr<Collector>> collectors, trailing;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
    trailing = trailing_;
  }
  // Each collector runs in a task of its own, as one slow collector must not
  // hold up the others.
  std::vector<std::future<std::vector<ConstMetric>>> futures;
  futures.reserve(collectors.size());
  for (const auto& c : collectors) {
    try {
      futures.push_back(std::async(std::launch::async, [c] {
        std::vector<ConstMetric> out;
        c->Collect([&](ConstMetric m) { out.push_back(std::move(m)); });
        return out;
      }));
    } catch (const std::system_error& e) {
      // The process may start no more threads (its limit). The tasks
      // started finish before their futures go.
      return Errorf("starting a collection task: {}", e.what());
    }
  }
  std::vector<ConstMetric> samples;
  for (auto& f : futures) {
    auto part = f.get();
    std::move(part.begin(), part.end(), std::back_inserter(samples));
  }
  const size_t leading_samples = samples.size();
  for (const auto& c : trailing) {
    c->Collect([&](ConstMetric m) { samples.push_back(std::move(m)); });
  }

  struct FamilyBuild {
    std::shared_ptr<const Desc> desc;
    bool trailing = false;
    std::map<std::vector<std::string>, const ConstMetric*> series;
  };
  std::map<std::string, FamilyBuild> families;
  for (size_t i = 0; i < samples.size(); ++i) {
    auto& s = samples[i];
    if (!s.desc) return MakeError("collected metric has no descriptor");
    if (s.label_values.size() != s.desc->label_names.size()) {
      return Errorf("collected metric {} has {} label values but {} label names", s.desc->fq_name,
                    s.label_values.size(), s.desc->label_names.size());
    }
    auto& fam = families[s.desc->fq_name];
    if (!fam.desc) {
      fam.desc = s.desc;
      fam.trailing = i >= leading_samples;
    } else if (fam.desc->help != s.desc->help || fam.desc->label_names != s.desc->label_names ||
               fam.desc->type != s.desc->type) {
      return Errorf("collected metric {} has help or labels inconsistent with previously collected "
                    "metrics of the same name",
                    s.desc->fq_name);
    }
    if ((s.desc->type == prometheus::MetricType::Histogram) != (s.histogram != nullptr)) {
      return Errorf("collected metric {} has a value of the wrong kind", s.desc->fq_name);
    }
    auto [it, inserted] = fam.series.emplace(s.label_values, &s);
    if (!inserted) {
      return Errorf("collected metric {} with label values [{}] was collected before with the "
                    "same name and label values",
                    s.desc->fq_name, fmt::join(s.label_values, " "));
    }
  }

  std::vector<prometheus::MetricFamily> out;
  out.reserve(families.size());
  auto emit = [&](const std::string& name, FamilyBuild& fb) {
    prometheus::MetricFamily mf;
    mf.name = name;
    mf.help = fb.desc->help;
    mf.type = fb.desc->type;
    // Label pairs are exposed sorted by name, and series sorted by those pairs.
    const auto& names = fb.desc->label_names;
    std::vector<size_t> order(names.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
    mf.metric.reserve(fb.series.size());
    std::vector<const HistogramValue*> histograms;
    for (auto& [values, sample] : fb.series) {
      prometheus::ClientMetric cm;
      cm.label.reserve(values.size());
      for (size_t i : order) cm.label.push_back({names[i], values[i]});
      if (mf.type == prometheus::MetricType::Counter) {
        cm.counter.value = sample->value;
      } else if (mf.type == prometheus::MetricType::Histogram) {
        const HistogramValue& h = *sample->histogram;
        cm.histogram.sample_count = h.count;
        cm.histogram.sample_sum = h.sum;
        for (const auto& [bound, cumulative] : h.buckets) {
          cm.histogram.bucket.push_back({cumulative, bound});
        }
      } else {
        cm.gauge.value = sample->value;
      }
      histograms.push_back(sample->histogram.get());
      mf.metric.push_back(std::move(cm));
    }
    // Sorted through an index, so that the native parts follow their series.
    std::vector<size_t> by_labels(mf.metric.size());
    for (size_t i = 0; i < by_labels.size(); ++i) by_labels[i] = i;
    std::sort(by_labels.begin(), by_labels.end(), [&](size_t a, size_t b) {
      const auto& la = mf.metric[a].label;
      const auto& lb = mf.metric[b].label;
      return std::lexicographical_compare(
          la.begin(), la.end(), lb.begin(), lb.end(),
          [](const auto& x, const auto& y) { return x.value < y.value; });
    });
    std::vector<prometheus::ClientMetric> sorted;
    sorted.reserve(by_labels.size());
    for (size_t i = 0; i < by_labels.size(); ++i) {
      sorted.push_back(std::move(mf.metric[by_labels[i]]));
      const HistogramValue* h = histograms[by_labels[i]];
      if (native != nullptr && h != nullptr && h->native) (*native)[name][i] = *h->native;
    }
    mf.metric = std::move(sorted);
    out.push_back(std::move(mf));
  };
  for (bool trailing_pass : {false, true}) {
    for (auto& [name, fb] : families) {
      if (fb.trailing == trailing_pass) emit(name, fb);
    }
  }
  return out;
}

}  // namespace reachmeter
