/*
 * Registers collectors, gathers their metrics into one snapshot and turns a snapshot into metric
 * families. Collect gives each collector a part of its own to fill, and whichever completion comes
 * last runs Merge on its thread. Merge runs the trailing collectors, groups the runs of all parts
 * by family name, checks that they agree, and sorts them. The series only point to their labels,
 * so the parts must live as long as the families.
 */
#include "metrics/collector.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

namespace reachmeter {

Status MetricsRegistry::Register(std::shared_ptr<Collector> collector) {
  return Add(std::move(collector), false);
}

Status MetricsRegistry::RegisterTrailing(std::shared_ptr<Collector> collector) {
  return Add(std::move(collector), true);
}

// Changes the registry only after all descriptors have passed, so a failed registration leaves
// nothing behind. Describe runs before mu_ is taken, which keeps the collector's own locking out
// of it.
Status MetricsRegistry::Add(std::shared_ptr<Collector> collector, bool trailing) {
  std::vector<std::shared_ptr<const Desc>> new_descs;
  collector->Describe([&](const std::shared_ptr<const Desc>& d) { new_descs.push_back(d); });
  std::lock_guard lock(mu_);
  std::map<std::string, std::shared_ptr<const Desc>> seen;
  for (const auto& d : new_descs) {
    // One collector may repeat a descriptor if help, labels and type agree; seen then keeps the
    // first, and one per name is registered.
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

void SnapshotPart::Add(ConstMetric m) {
  // The first error stays and later metrics are dropped; Merge then fails the whole collection.
  if (error_) return;
  if (!m.desc) {
    error_ = Error("collected metric has no descriptor");
    return;
  }
  if (m.label_values.size() != m.desc->label_names.size()) {
    error_ = Error(fmt::format("collected metric {} has {} label values but {} label names",
                               m.desc->fq_name, m.label_values.size(),
                               m.desc->label_names.size()));
    return;
  }
  // A histogram needs its histogram value and other types must have none. Families follows the
  // pointer without a test.
  if ((m.desc->type == prometheus::MetricType::Histogram) != (m.histogram != nullptr)) {
    error_ = Error(fmt::format("collected metric {} has a value of the wrong kind",
                               m.desc->fq_name));
    return;
  }
  // Moved into owned_ first, because the series below points to the label values and histogram of
  // the kept metric, not of m.
  const ConstMetric& kept = owned_.emplace_back(std::move(m));
  // A run joins neighbours with the same descriptor object: A, A, B, A make three runs, which
  // Merge brings together by name. A sorted run is not extended, as that could break its order.
  if (runs_.empty() || runs_.back().sorted || runs_.back().desc != kept.desc) {
    runs_.push_back(Run{kept.desc, {}, false});
  }
  runs_.back().series.push_back(
      SeriesRef{kept.label_values.data(), kept.value, kept.histogram.get()});
}

// Checks nothing: the series must be unique, sorted by label value in label name order, and
// complete in their labels, since Merge takes a lone sorted run as it is. The keeper holds what
// the series point to.
void SnapshotPart::AddSorted(std::shared_ptr<const Desc> desc, std::vector<SeriesRef> series,
                             std::shared_ptr<const void> keep) {
  if (series.empty()) return;
  keep_.push_back(std::move(keep));
  runs_.push_back(Run{std::move(desc), std::move(series), true});
}

namespace {

// Label pairs are exposed sorted by name.
std::vector<uint32_t> LabelOrder(const Desc& desc) {
  const auto& names = desc.label_names;
  std::vector<uint32_t> order(names.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Must agree with the order in baseMetrics::addMetric, or a sorted run would not fit this one.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  return order;
}

// Series are exposed sorted by their label values in that order.
int CompareSeries(const SeriesRef& a, const SeriesRef& b, const std::vector<uint32_t>& order) {
  // Zero means that all label values match, which Merge treats as a duplicate. Without labels, any
  // two series are equal.
  for (uint32_t i : order) {
    if (int c = a.label(i).compare(b.label(i)); c != 0) return c;
  }
  return 0;
}

}  // namespace

namespace {

// One collection in flight: the collectors it waits for and their parts.
struct Collection {
  std::vector<std::shared_ptr<Collector>> collectors, trailing;
  MetricsRegistry::Collected done;
  MetricsSnapshot snap;
  std::atomic<size_t> left{0};
};

Result<MetricsSnapshot> Merge(Collection& c);

}  // namespace

void MetricsRegistry::Collect(Collected done) {
  // Shared with each copy of complete, so it outlives this call when collectors finish later.
  auto c = std::make_shared<Collection>();
  {
    // The lists are copied so that no collector runs under the lock, and the shared pointers keep
    // the collectors alive meanwhile.
    std::lock_guard lock(mu_);
    c->collectors = collectors_;
    c->trailing = trailing_;
  }
  c->done = std::move(done);
  // Part i belongs to collector i alone, so filling the parts needs no common lock.
  for (size_t i = 0; i < c->collectors.size(); ++i) {
    c->snap.parts.push_back(std::make_unique<SnapshotPart>());
  }
  // Every collector starts at once, as one slow collector must not hold up
  // the others; the last to complete merges. The count holds one more until
  // all have started.
  auto complete = [c] {
    // fetch_sub returns the count from before: two collectors start it at 3, and the call that
    // sees 1 is the last. The atomic also makes what the others wrote visible to the merging
    // thread.
    if (c->left.fetch_sub(1) != 1) return;
    Collected finished = std::move(c->done);
    finished(Merge(*c));
  };
  c->left = c->collectors.size() + 1;
  for (size_t i = 0; i < c->collectors.size(); ++i) {
    c->collectors[i]->CollectThen(MetricSink(c->snap.parts[i].get()), complete);
  }
  // Gives up the extra count. With no collectors, or with all done by now, this call merges and
  // the callback runs before Collect returns.
  complete();
}

namespace {

Result<MetricsSnapshot> Merge(Collection& c) {
  MetricsSnapshot& snap = c.snap;
  // Parts from this index on come from trailing collectors.
  const size_t leading_parts = snap.parts.size();
  for (const auto& t : c.trailing) {
    auto part = std::make_unique<SnapshotPart>();
    // Runs in turn on this thread, after the other collectors have completed.
    t->Collect(MetricSink(part.get()));
    snap.parts.push_back(std::move(part));
  }

  struct FamilyBuild {
    std::shared_ptr<const Desc> desc;
    bool trailing = false;
    // Points into the parts, which stay in place as no part is added any more.
    std::vector<SnapshotPart::Run*> runs;
  };
  // The keys are views of names in descriptors that the entries keep alive. The map also puts
  // families in name order.
  std::map<std::string_view, FamilyBuild> families;
  for (size_t p = 0; p < snap.parts.size(); ++p) {
    SnapshotPart& part = *snap.parts[p];
    if (part.error()) return std::unexpected(*part.error());
    for (auto& run : part.runs()) {
      const Desc& d = *run.desc;
      auto& fam = families[d.fq_name];
      if (!fam.desc) {
        fam.desc = run.desc;
        // The first part with a name decides. Leading parts come first, so a family found in both
        // kinds stays among the leading ones.
        fam.trailing = p >= leading_parts;
      } else if (fam.desc != run.desc &&
                 (fam.desc->help != d.help || fam.desc->label_names != d.label_names ||
                  fam.desc->type != d.type)) {
        return Errorf("collected metric {} has help or labels inconsistent with previously "
                      "collected metrics of the same name",
                      d.fq_name);
      }
      fam.runs.push_back(&run);
    }
  }

  auto build = [&](FamilyBuild& fb) -> Status {
    FamilySnapshot fs;
    fs.desc = fb.desc;
    fs.label_order = LabelOrder(*fb.desc);
    if (fb.runs.size() == 1 && fb.runs[0]->sorted) {
      // A store's metric: unique and in order already.
      fs.series = std::move(fb.runs[0]->series);
    } else {
      // Several runs are sorted together even if each is sorted, since their series may interleave
      // or repeat.
      size_t n = 0;
      for (const auto* run : fb.runs) n += run->series.size();
      fs.series.reserve(n);
      for (auto* run : fb.runs) {
        fs.series.insert(fs.series.end(), run->series.begin(), run->series.end());
        // Frees the list early; the label text is held by the part, not by the run.
        run->series = {};
      }
      const auto& order = fs.label_order;
      std::sort(fs.series.begin(), fs.series.end(), [&](const SeriesRef& a, const SeriesRef& b) {
        return CompareSeries(a, b, order) < 0;
      });
      // After sorting, equal label sets are neighbours, so comparing each series with the one
      // before finds every duplicate.
      for (size_t i = 1; i < fs.series.size(); ++i) {
        if (CompareSeries(fs.series[i - 1], fs.series[i], order) == 0) {
          const size_t count = fb.desc->label_names.size();
          std::vector<std::string_view> values;
          for (size_t v = 0; v < count; ++v) values.push_back(fs.series[i].label(v));
          return Errorf("collected metric {} with label values [{}] was collected before with "
                        "the same name and label values",
                        fb.desc->fq_name, fmt::join(values, " "));
        }
      }
    }
    snap.families.push_back(std::move(fs));
    return {};
  };
  // Two passes put trailing families last, each group in name order: leading a and c with trailing
  // b come out as a, c, b.
  for (bool trailing_pass : {false, true}) {
    for (auto& [name, fb] : families) {
      if (fb.trailing != trailing_pass) continue;
      if (auto st = build(fb); !st) return std::unexpected(st.error());
    }
  }
  // snap is a reference, so the move must be explicit. The parts stay where they are on the heap,
  // and the pointers in the series remain good.
  return std::move(snap);
}

}  // namespace

std::vector<prometheus::MetricFamily> MetricsRegistry::Families(const MetricsSnapshot& snap,
                                                                NativeHistograms* native) {
  std::vector<prometheus::MetricFamily> out;
  out.reserve(snap.families.size());
  for (const FamilySnapshot& fs : snap.families) {
    prometheus::MetricFamily mf;
    mf.name = fs.desc->fq_name;
    mf.help = fs.desc->help;
    mf.type = fs.desc->type;
    const auto& names = fs.desc->label_names;
    mf.metric.reserve(fs.series.size());
    for (size_t index = 0; index < fs.series.size(); ++index) {
      const SeriesRef& s = fs.series[index];
      prometheus::ClientMetric cm;
      cm.label.reserve(names.size());
      // Names and values share an index, so one order sorts the pairs.
      for (uint32_t i : fs.label_order) cm.label.push_back({names[i], s.label(i)});
      if (mf.type == prometheus::MetricType::Counter) {
        cm.counter.value = s.value;
      } else if (mf.type == prometheus::MetricType::Histogram) {
        const HistogramValue& h = *s.histogram;
        cm.histogram.sample_count = h.count;
        cm.histogram.sample_sum = h.sum;
        for (const auto& [bound, cumulative] : h.buckets) {
          // The pair holds the bound first, the bucket takes the cumulative count first.
          cm.histogram.bucket.push_back({cumulative, bound});
        }
        // Filed under the family name and the index of the series, which is also its place in
        // mf.metric, as each series adds exactly one entry.
        if (native != nullptr && h.native) (*native)[mf.name][index] = *h.native;
      } else {
        // Types other than counter and histogram put their value here.
        cm.gauge.value = s.value;
      }
      mf.metric.push_back(std::move(cm));
    }
    out.push_back(std::move(mf));
  }
  return out;
}

}  // namespace reachmeter
