// The exposition as it was built before the stores kept their series
// compactly (every sample copied into constant metrics, merged into ordered
// maps, turned into client library families and encoded from those) is kept
// here as the reference that today's output must match byte for byte.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "metrics.pb.h"
#include "metrics/base_metrics.h"
#include "metrics/collector.h"
#include "metrics/exposition.h"
#include "support/collect_now.h"

namespace reachmeter {
namespace {

namespace reference {

// kText is handled by EncodeText, the other three by EncodeProto.
enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompact };

// Groups samples by family name, rejects inconsistent or duplicate ones, then builds the sorted
// families. `samples` is taken by value and not resized, so the pointers kept in FamilyBuild stay
// valid until the return. If `native` is given, it receives the native histogram parts, keyed by
// family name and by the position of the series after sorting.
Result<std::vector<prometheus::MetricFamily>> Gather(std::vector<ConstMetric> samples,
                                                     size_t leading_samples,
                                                     NativeHistograms* native) {
  // `series` is keyed by the label values in the order of the descriptor, which makes a repeated
  // label set show up as a failed insertion.
  struct FamilyBuild {
    std::shared_ptr<const Desc> desc;
    bool trailing = false;
    std::map<std::vector<std::string>, const ConstMetric*> series;
  };
  std::map<std::string, FamilyBuild> families;
  for (size_t i = 0; i < samples.size(); ++i) {
    auto& s = samples[i];
    if (!s.desc) return MakeError("collected metric has no descriptor");
    // This has to come before the series are built: emit uses one index for both the names and the
    // values.
    if (s.label_values.size() != s.desc->label_names.size()) {
      return Errorf("collected metric {} has {} label values but {} label names", s.desc->fq_name,
                    s.label_values.size(), s.desc->label_names.size());
    }
    auto& fam = families[s.desc->fq_name];
    // The first sample of a name fixes the descriptor and whether the family is trailing. Later
    // samples must agree on help, label names and type, but may come from another descriptor
    // object.
    if (!fam.desc) {
      fam.desc = s.desc;
      fam.trailing = i >= leading_samples;
    } else if (fam.desc->help != s.desc->help || fam.desc->label_names != s.desc->label_names ||
               fam.desc->type != s.desc->type) {
      return Errorf(
          "collected metric {} has help or labels inconsistent with previously collected "
          "metrics of the same name",
          s.desc->fq_name);
    }
    // A histogram value must be there exactly when the type is Histogram, because emit
    // dereferences the pointer without a further check.
    if ((s.desc->type == prometheus::MetricType::Histogram) != (s.histogram != nullptr)) {
      return Errorf("collected metric {} has a value of the wrong kind", s.desc->fq_name);
    }
    auto [it, inserted] = fam.series.emplace(s.label_values, &s);
    if (!inserted) {
      return Errorf(
          "collected metric {} with label values [{}] was collected before with the "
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
    // `order` lists label positions sorted by name. For {"target", "name", "target_ip"} it becomes
    // {1, 0, 2}, so the pairs come out as name, target, target_ip.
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
        // Counts are already cumulative and are copied as they are; just the order of the two
        // fields is swapped.
        for (const auto& [bound, cumulative] : h.buckets) {
          cm.histogram.bucket.push_back({cumulative, bound});
        }
      } else {
        cm.gauge.value = sample->value;
      }
      // Pushed for non-histograms too, as a null pointer, so that this vector and mf.metric share
      // their indices.
      histograms.push_back(sample->histogram.get());
      mf.metric.push_back(std::move(cm));
    }
    // Sorted through an index, so that the native parts follow their series.
    std::vector<size_t> by_labels(mf.metric.size());
    for (size_t i = 0; i < by_labels.size(); ++i) by_labels[i] = i;
    // Comparing values alone is enough, since the series of one family have the same label names
    // in the same order. The map's order cannot be reused, as it follows the descriptor's label
    // order.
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
      // `i` is the position after sorting, the same index that ToProto looks up. Series without
      // native parts leave a gap in the map.
      if (native != nullptr && h != nullptr && h->native) (*native)[name][i] = *h->native;
    }
    mf.metric = std::move(sorted);
    out.push_back(std::move(mf));
  };
  // Leading families come out first, ordered by name, and then the trailing ones, also by name. So
  // build_info follows the ping families here, although it sorts before them.
  for (bool trailing_pass : {false, true}) {
    for (auto& [name, fb] : families) {
      if (fb.trailing == trailing_pass) emit(name, fb);
    }
  }
  return out;
}

// Takes the shortest digits that read back to the same double and lays them out by hand, with an
// exponent of at least two digits where one is used.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is handled before the digits are taken apart, and the sign of negative zero is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto e = sci.find('e');
  // For 12.75 the text is "1.275e+01": the mantissa is "1.275", the exponent 1, and the digits
  // without the point "1275".
  std::string mantissa = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = mantissa.front() == '-';
  if (neg) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // 123456 has exponent 5 and stays plain, while 1234567 has exponent 6 and becomes
  // "1.234567e+06". At the lower end 0.0001 stays plain and 1e-5 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += "0";
    out += std::to_string(a);
  } else if (exp < 0) {
    // 0.0123 has the digits "123" and exponent -2, so one zero goes between the point and the
    // digits.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // An integer whose digits end early is padded: 100000 has the single digit "1" and exponent 5,
    // which adds five zeros.
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point goes behind exp + 1 digits: "1275" with exponent 1 becomes "12.75".
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// Appends to `out` instead of replacing it. `quotes` is set for label values, which stand between
// quotes; in HELP text a quote is left as it is, while backslash and newline are escaped in both.
void EscapeInto(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// For a histogram this falls through to the gauge field. ToProto calls it for that type as well,
// but then does not use the result.
double SampleValue(const prometheus::ClientMetric& m, prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return m.counter.value;
    case prometheus::MetricType::Untyped:
      return m.untyped.value;
    default:
      return m.gauge.value;
  }
}

std::string_view TypeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Histogram:
      return "histogram";
    default:
      return "untyped";
  }
}

// Run by EncodeText and ToProto before they map the type, so their fallback to untyped is not
// reached by a type that has no encoding here.
Status CheckSupported(const prometheus::MetricFamily& mf) {
  switch (mf.type) {
    case prometheus::MetricType::Counter:
    case prometheus::MetricType::Gauge:
    case prometheus::MetricType::Histogram:
    case prometheus::MetricType::Untyped:
      return {};
    default:
      return Errorf("unsupported metric type of family {}", mf.name);
  }
}

Result<std::string> EncodeText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  for (const auto& mf : families) {
    // A family without series leaves no HELP or TYPE lines, and its type is not checked.
    if (mf.metric.empty()) continue;
    if (auto st = CheckSupported(mf); !st) return std::unexpected(st.error());
    out += "# HELP " + mf.name + " ";
    EscapeInto(out, mf.help, false);
    out += "\n# TYPE " + mf.name + " ";
    out += TypeName(mf.type);
    out += "\n";
    for (const auto& m : mf.metric) {
      // One line: name, labels (and `le` for a bucket), value, time stamp.
      auto line = [&](std::string_view suffix, const std::string* le, double value) {
        out += mf.name;
        out += suffix;
        // Without labels and without `le` the braces are left out as well, as in
        // "process_cpu_seconds_total 12.75".
        if (!m.label.empty() || le != nullptr) {
          out += "{";
          for (size_t i = 0; i < m.label.size(); ++i) {
            if (i > 0) out += ",";
            out += m.label[i].name + "=\"";
            EscapeInto(out, m.label[i].value, true);
            out += "\"";
          }
          // `le` goes behind the sorted labels and does not take part in the sorting.
          if (le != nullptr) {
            if (!m.label.empty()) out += ",";
            out += "le=\"" + *le + "\"";
          }
          out += "}";
        }
        out += " " + FormatFloat(value);
        // A time stamp of 0 counts as not set and is left out.
        if (m.timestamp_ms != 0) out += " " + std::to_string(m.timestamp_ms);
        out += "\n";
      };
      if (mf.type != prometheus::MetricType::Histogram) {
        line("", nullptr, SampleValue(m, mf.type));
        continue;
      }
      const auto& h = m.histogram;
      for (const auto& b : h.bucket) {
        const std::string le = FormatFloat(b.upper_bound);
        line("_bucket", &le, static_cast<double>(b.cumulative_count));
      }
      // The +Inf bucket is not among the stored ones. It is written from the total count, so it
      // equals the _count line.
      const std::string inf = "+Inf";
      line("_bucket", &inf, static_cast<double>(h.sample_count));
      line("_sum", nullptr, h.sample_sum);
      line("_count", nullptr, static_cast<double>(h.sample_count));
    }
  }
  return out;
}

void SetHistogram(const prometheus::ClientMetric::Histogram& h, const NativeHistogram* native,
                  io::prometheus::client::Histogram& pb) {
  pb.set_sample_count(h.sample_count);
  pb.set_sample_sum(h.sample_sum);
  for (const auto& b : h.bucket) {
    auto* pbb = pb.add_bucket();
    pbb->set_cumulative_count(b.cumulative_count);
    pbb->set_upper_bound(b.upper_bound);
  }
  // With no native parts the fields stay unset, which differs from setting them to zero in the
  // text formats, where set fields are printed.
  if (native == nullptr) return;
  pb.set_schema(native->schema);
  pb.set_zero_threshold(native->zero_threshold);
  pb.set_zero_count(native->zero_count);
  for (const auto& span : native->positive_spans) {
    auto* ps = pb.add_positive_span();
    ps->set_offset(span.offset);
    ps->set_length(span.length);
  }
  // Deltas are copied in order, as each one is relative to the bucket before it.
  for (int64_t delta : native->positive_deltas) pb.add_positive_delta(delta);
}

// Builds the generated message for one family. `native` may be null; otherwise it is looked up by
// the index of the series, so mf.metric must still be in the order that Gather gave it.
Result<io::prometheus::client::MetricFamily> ToProto(
    const prometheus::MetricFamily& mf, const std::map<size_t, NativeHistogram>* native) {
  if (auto st = CheckSupported(mf); !st) return std::unexpected(st.error());
  io::prometheus::client::MetricFamily pb;
  pb.set_name(mf.name);
  pb.set_help(mf.help);
  switch (mf.type) {
    case prometheus::MetricType::Counter:
      pb.set_type(io::prometheus::client::COUNTER);
      break;
    case prometheus::MetricType::Gauge:
      pb.set_type(io::prometheus::client::GAUGE);
      break;
    case prometheus::MetricType::Histogram:
      pb.set_type(io::prometheus::client::HISTOGRAM);
      break;
    default:
      pb.set_type(io::prometheus::client::UNTYPED);
      break;
  }
  for (size_t index = 0; index < mf.metric.size(); ++index) {
    const auto& m = mf.metric[index];
    auto* pm = pb.add_metric();
    for (const auto& l : m.label) {
      auto* lp = pm->add_label();
      lp->set_name(l.name);
      lp->set_value(l.value);
    }
    double v = SampleValue(m, mf.type);
    switch (mf.type) {
      case prometheus::MetricType::Histogram: {
        const NativeHistogram* nh = nullptr;
        if (native != nullptr) {
          if (auto it = native->find(index); it != native->end()) nh = &it->second;
        }
        SetHistogram(m.histogram, nh, *pm->mutable_histogram());
        break;
      }
      case prometheus::MetricType::Counter:
        pm->mutable_counter()->set_value(v);
        break;
      case prometheus::MetricType::Gauge:
        pm->mutable_gauge()->set_value(v);
        break;
      default:
        pm->mutable_untyped()->set_value(v);
        break;
    }
    if (m.timestamp_ms != 0) pm->set_timestamp_ms(m.timestamp_ms);
  }
  return pb;
}

// Concatenates one encoded message per non-empty family, and stops at the first family that cannot
// be encoded. `native` may be null, and a family need not have an entry in it.
Result<std::string> EncodeProto(const std::vector<prometheus::MetricFamily>& families,
                                Format format, const NativeHistograms* native) {
  std::string out;
  for (const auto& mf : families) {
    if (mf.metric.empty()) continue;
    const std::map<size_t, NativeHistogram>* family_native = nullptr;
    if (native != nullptr) {
      if (auto it = native->find(mf.name); it != native->end()) family_native = &it->second;
    }
    auto pb = ToProto(mf, family_native);
    if (!pb) return std::unexpected(pb.error());
    if (format == Format::kProtoDelimited) {
      std::string msg;
      if (!pb->SerializeToString(&msg)) return Errorf("encoding family {}", mf.name);
      {
        // The coded stream gives unused buffer space back to the string when it is destroyed. The
        // inner block makes that happen before the message is appended; otherwise `out` could
        // still have spare bytes at its end.
        google::protobuf::io::StringOutputStream raw(&out);
        google::protobuf::io::CodedOutputStream coded(&raw);
        coded.WriteVarint32(static_cast<uint32_t>(msg.size()));
      }
      out += msg;
    } else if (format == Format::kProtoText) {
      // This form spreads a message over several lines, while the compact one below puts a family
      // on one line and adds the newline itself.
      std::string text;
      google::protobuf::TextFormat::PrintToString(*pb, &text);
      out += text;
    } else {
      out += pb->ShortDebugString() + "\n";
    }
  }
  return out;
}

// Compresses the input with a single deflate call. The test compares the result byte for byte, so
// level, window, memory level and strategy here have to agree with what Encode uses.
Result<std::string> Gzip(std::string_view in) {
  // Zeroed so that zlib falls back to its default allocators.
  z_stream zs{};
  // Adding 16 to the 15 window bits selects a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return MakeError("gzip: init failed");
  }
  // deflateBound gives an upper limit for the output, so one Z_FINISH call can complete the
  // stream. The string is cut to the real size afterwards.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return MakeError("gzip: compression failed");
  return out;
}

}  // namespace reference

// A varied fixture: a store with label values that need escaping or hold
// the old key separator, metrics without labels and with labels given out of
// name order; constant counters and histograms (native parts included) from
// another collector; and a trailing collector.
class Fixed : public Collector {
 public:
  explicit Fixed(std::vector<ConstMetric> samples) : samples_(std::move(samples)) {}
  void Describe(const DescSink& sink) override {
    // One call per sample, so a descriptor shared by several samples is passed on several times.
    for (const auto& s : samples_) sink(s.desc);
  }
  void Collect(const MetricSink& sink) override {
    for (const auto& s : samples_) sink(s);
  }

 private:
  std::vector<ConstMetric> samples_;
};

// Adapts a store to the Collector interface, so that it can be registered and also collected
// directly by MakeGolden. Both ways read the same shared store.
class StoreCollector : public Collector {
 public:
  explicit StoreCollector(std::shared_ptr<baseMetrics> store) : store_(std::move(store)) {}
  void Describe(const DescSink& sink) override { store_->Describe(sink); }
  void Collect(const MetricSink& sink) override { store_->Collect(sink); }

 private:
  std::shared_ptr<baseMetrics> store_;
};

std::shared_ptr<baseMetrics> VariedStore() {
  auto store = std::make_shared<baseMetrics>("ping");
  // The labels are declared out of name order, so output that skipped the sorting of label pairs
  // would differ.
  store->addMetric("status", "Ping Status", {"target", "name", "target_ip"});
  store->addMetric("rtt_seconds", "Round \\ trip\ntime \"s\"", {"name", "target", "type"});
  store->addMetric("up", "Exporter state", {});
  // No sample exists for this metric, so the reference has no family for it and today's output
  // must leave it out too.
  store->addMetric("unset", "Never written", {"name"});
  const char* const names[] = {"b", "a|b", "a",  "say \"hi\"", "back\\slash", "new\nline",
                               "",  "ü|ñ", "a|", "|a",         "zz"};
  // The values reach the separate branches of FormatFloat: signed zeros, infinities, NaN, both
  // exponent limits, zero padding and a point among the digits.
  const double values[] = {0,
                           -0.0,
                           1,
                           0.25,
                           1e-5,
                           1.5e6,
                           123456,
                           1234567,
                           0.0001,
                           -3.5e-7,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           2.5e300,
                           5e-324,
                           100000};
  size_t k = 0;
  for (const char* name : names) {
    for (const char* ip : {"10.0.0.2", "10.0.0.10", "::1"}) {
      const Labels labels{
          {"name", name}, {"target", std::string("host|") + name}, {"target_ip", ip}};
      // `k` runs on across both metrics. Each round uses four values, so status gets entries 0, 4,
      // 8 and 12 in turn, and rtt_seconds gets the other twelve.
      store->setMetricWithLabels("status", labels, values[k++ % std::size(values)]);
      for (const char* type : {"best", "worst", "mean"}) {
        // Copied because `labels` is const and shared by the three types. The copy still holds
        // target_ip, which rtt_seconds does not declare.
        Labels typed = labels;
        typed["type"] = type;
        store->setMetricWithLabels("rtt_seconds", typed, values[k++ % std::size(values)]);
      }
    }
  }
  // Written again: the values change, the series stay.
  store->setMetricWithLabels("status",
                             Labels{{"name", "a"}, {"target", "host|a"}, {"target_ip", "::1"}}, 42);
  store->setMetricWithLabels("up", nullptr, 1);
  return store;
}

std::vector<ConstMetric> ContinuousSamples() {
  const std::vector<std::string> labels = {"name", "target", "target_ip"};
  auto sent = std::make_shared<const Desc>(
      Desc{"ping_sent_total", "Echo requests sent", labels, prometheus::MetricType::Counter});
  auto rtt = std::make_shared<const Desc>(
      Desc{"ping_round_trip_seconds", "Round trips", labels, prometheus::MetricType::Histogram});
  std::vector<ConstMetric> out;
  // Counting down delivers the series in reverse. The names repeat with i % 4, so "t1" is shared
  // by 9, 5 and 1, and the target label has to decide their order.
  for (int i = 9; i >= 0; --i) {
    std::vector<std::string> values = {"t" + std::to_string(i % 4), "h\"" + std::to_string(i),
                                       "10.1.0." + std::to_string(i)};
    // `values` is copied here because the histogram sample below moves from it.
    out.emplace_back(sent, 1e6 * i + 0.5, values);
    HistogramValue h;
    h.count = static_cast<uint64_t>(i) * 3;
    h.sum = 0.0123 * i;
    // Cumulative counts of 0, i, 2i and 3i, the last one equal to h.count. For i = 0 the histogram
    // is empty.
    h.buckets = {{0.0005, 0},
                 {0.001, static_cast<uint64_t>(i)},
                 {0.25, static_cast<uint64_t>(i) * 2},
                 {10, static_cast<uint64_t>(i) * 3}};
    // Samples 0, 3, 6 and 9 stay without native parts, so one family mixes both kinds and a shift
    // in the index would attach parts to the wrong series.
    if (i % 3 != 0) {
      NativeHistogram& n = h.native.emplace();
      n.schema = i % 2 == 0 ? 3 : -2;
      n.zero_threshold = i == 1 ? 0 : 1e-9;
      n.zero_count = static_cast<uint64_t>(i);
      // The span lengths add up to 2 + i, which is the number of deltas pushed below. For i = 4
      // the spans cover 2 and 4 buckets, and the deltas are 0, 1, -2000, 3, -4000 and 5.
      n.positive_spans = {{-i * 100, 2}, {3, static_cast<uint32_t>(i)}};
      for (int j = 0; j < 2 + i; ++j) n.positive_deltas.push_back(j % 2 == 0 ? -j * 1000 : j);
    }
    out.emplace_back(rtt, 0, std::move(values), std::make_shared<const HistogramValue>(h));
  }
  return out;
}

// Neither the two families nor the labels of build_info are given in sorted order. The text output
// has build_info first, with revision before version and the backslash doubled.
std::vector<ConstMetric> TrailingSamples() {
  auto cpu = std::make_shared<const Desc>(
      Desc{"process_cpu_seconds_total", "CPU time", {}, prometheus::MetricType::Counter});
  auto info = std::make_shared<const Desc>(
      Desc{"build_info", "Build", {"version", "revision"}, prometheus::MetricType::Gauge});
  return {ConstMetric{cpu, 12.75, {}}, ConstMetric{info, 1, {"1.2.3", "abc\\def"}}};
}

// Inflates buffer by buffer until zlib reports something other than Z_OK. Input that is cut short
// ends the loop with an error code, and the check for Z_STREAM_END then fails.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

std::string Unzstd(const std::string& in) {
  std::string out;
  ZSTD_DCtx* dc = ZSTD_createDCtx();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  char buf[65536];
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    const size_t rc = ZSTD_decompressStream(dc, &output, &input);
    EXPECT_FALSE(ZSTD_isError(rc));
    // After an error the input position may no longer advance, so going on could loop forever.
    if (ZSTD_isError(rc)) break;
    out.append(buf, output.pos);
  }
  ZSTD_freeDCtx(dc);
  return out;
}

// Holds the same data for both paths: `samples` with the split point `leading` for the reference,
// and the registry for Encode.
struct Golden {
  std::vector<ConstMetric> samples;  // for the reference
  size_t leading = 0;
  MetricsRegistry registry;  // for today's path
};

// The fixture, `copies` times over in the store (so that compressed answers
// span many of the encoder's chunks).
std::unique_ptr<Golden> MakeGolden(int copies) {
  auto g = std::make_unique<Golden>();
  std::vector<std::shared_ptr<Collector>> leading;
  for (int c = 0; c < copies; ++c) {
    auto store = VariedStore();
    if (c > 0) {
      store = std::make_shared<baseMetrics>("copy" + std::to_string(c));
      store->addMetric("x", "Copy", {"name", "target"});
      for (int i = 0; i < 2000; ++i) {
        // 7919 and 2000 have no common factor, so the names n0 to n1999 each occur once, in
        // scattered order: i = 1 gives n1919 and i = 2 gives n1838. The series therefore need
        // sorting.
        store->setMetricWithLabels(
            "x", Labels{{"name", "n" + std::to_string(i * 7919 % 2000)}, {"target", "t"}},
            i * 0.37);
      }
    }
    leading.push_back(std::make_shared<StoreCollector>(store));
  }
  leading.push_back(std::make_shared<Fixed>(ContinuousSamples()));
  auto trailing = std::make_shared<Fixed>(TrailingSamples());
  for (const auto& c : leading) {
    // Registering and collecting in the same loop keeps `samples` in registration order. The
    // fixtures do not change afterwards, so a later collection through the registry sees the same
    // values.
    EXPECT_TRUE(g->registry.Register(c).has_value());
    c->Collect([&](ConstMetric m) { g->samples.push_back(std::move(m)); });
  }
  // Must be taken before the trailing samples are appended, since Gather treats indices from here
  // on as trailing.
  g->leading = g->samples.size();
  EXPECT_TRUE(g->registry.RegisterTrailing(trailing).has_value());
  trailing->Collect([&](ConstMetric m) { g->samples.push_back(std::move(m)); });
  return g;
}

constexpr char kProtoPrefix[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

TEST(ExpositionGolden, MatchesTheReferenceByteForByte) {
  // With 40 copies, 39 stores of 2000 series are added to the varied one, 78000 series in all.
  for (int copies : {1, 40}) {
    auto g = MakeGolden(copies);
    NativeHistograms native;
    auto families = reference::Gather(g->samples, g->leading, &native);
    ASSERT_TRUE(families.has_value()) << families.error().message;
    // One snapshot serves the formats and codings below, so a difference between them comes from
    // the encoding and not from a second collection.
    auto snap = testing::CollectNow(g->registry);
    ASSERT_TRUE(snap.has_value()) << snap.error().message;
    struct Case {
      reference::Format format;
      std::string accept;
    } cases[] = {
        {reference::Format::kText, "text/plain"},
        {reference::Format::kProtoDelimited, std::string(kProtoPrefix) + "delimited"},
        {reference::Format::kProtoText, std::string(kProtoPrefix) + "text"},
        {reference::Format::kProtoCompact, std::string(kProtoPrefix) + "compact-text"},
    };
    for (const auto& c : cases) {
      auto want = c.format == reference::Format::kText
                      ? reference::EncodeText(*families)
                      : reference::EncodeProto(*families, c.format, &native);
      ASSERT_TRUE(want.has_value());
      for (std::string coding : {"", "gzip", "zstd"}) {
        auto got = Encode(*snap, c.accept, coding);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->content_encoding, coding);
        if (coding.empty()) {
          EXPECT_EQ(got->body, *want) << c.accept << " x" << copies;
        } else if (coding == "gzip") {
          // The same deflate stream as compressing the whole text at once.
          auto whole = reference::Gzip(*want);
          ASSERT_TRUE(whole.has_value());
          EXPECT_EQ(got->body, *whole) << c.accept << " x" << copies;
          // Also unpacked, which checks the stream independently of the reference compressor.
          EXPECT_EQ(Gunzip(got->body), *want);
        } else {
          // For zstd the unpacked content is compared, not the compressed bytes.
          EXPECT_EQ(Unzstd(got->body), *want) << c.accept << " x" << copies;
        }
      }
      // Gathered families encode to the same too.
      auto gathered_native = NativeHistograms();
      // The second way into Encode: families built by the registry, with the native parts handed
      // over in a separate map.
      auto gathered = testing::GatherNow(g->registry, &gathered_native);
      ASSERT_TRUE(gathered.has_value());
      auto again = Encode(*gathered, c.accept, "", &gathered_native);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, *want) << c.accept;
    }
  }
}

// Today's delimited protobuf is written by hand: the generated parser reads
// it back to the same messages that the generated code builds.
TEST(ExpositionGolden, DelimitedProtobufParsesBack) {
  // Walks the encoded body and the reference families side by side, so the order of the families
  // is checked along with their content.
  auto g = MakeGolden(1);
  NativeHistograms native;
  auto families = reference::Gather(g->samples, g->leading, &native);
  ASSERT_TRUE(families.has_value());
  auto snap = testing::CollectNow(g->registry);
  ASSERT_TRUE(snap.has_value());
  auto got = Encode(*snap, std::string(kProtoPrefix) + "delimited", "");
  ASSERT_TRUE(got.has_value());
  google::protobuf::io::ArrayInputStream raw(got->body.data(), static_cast<int>(got->body.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  size_t index = 0;
  for (const auto& mf : *families) {
    if (mf.metric.empty()) continue;
    uint32_t size = 0;
    ASSERT_TRUE(in.ReadVarint32(&size));
    // Parsing from the stream runs on until its end or a limit. Without the limit the first
    // message would also take in the bytes of those that follow.
    auto limit = in.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily parsed;
    ASSERT_TRUE(parsed.ParseFromCodedStream(&in));
    // The old limit has to come back before the next length can be read.
    in.PopLimit(limit);
    const auto* family_native = native.count(mf.name) ? &native.at(mf.name) : nullptr;
    auto want = reference::ToProto(mf, family_native);
    ASSERT_TRUE(want.has_value());
    // Compared as text, in which NaN matches NaN.
    EXPECT_EQ(parsed.ShortDebugString(), want->ShortDebugString()) << mf.name;
    ++index;
  }
  // No bytes may be left over behind the last expected family.
  EXPECT_EQ(static_cast<size_t>(in.CurrentPosition()), got->body.size());
  // Guards against a loop that compared little or nothing. The fixture yields 7 families with
  // series: status, rtt_seconds and up from the store, two continuous and two trailing.
  EXPECT_GT(index, 5u);
}

}  // namespace
}  // namespace reachmeter
