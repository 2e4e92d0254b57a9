#include "metrics/exposition.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "common/text.h"
#include "metrics.pb.h"

namespace reachmeter {

namespace {

constexpr const char kTextType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char kProtoTypePrefix[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompact };

// One entry of an Accept or Accept-Encoding list.
struct Choice {
  std::string value;  // lower-cased media type or coding
  double q = 1;
  std::vector<std::pair<std::string, std::string>> params;
};

std::vector<Choice> ParseList(std::string_view header) {
  std::vector<Choice> out;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    Choice c;
    bool first = true;
    while (true) {
      auto semi = item.find(';');
      std::string_view part = Trim(item.substr(0, semi));
      if (first) {
        c.value = ToLower(part);
        first = false;
      } else if (auto eq = part.find('='); eq != std::string_view::npos) {
        std::string key = ToLower(Trim(part.substr(0, eq)));
        std::string_view val = Trim(part.substr(eq + 1));
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
          val = val.substr(1, val.size() - 2);
        }
        if (key == "q") {
          char* end = nullptr;
          std::string v(val);
          double q = std::strtod(v.c_str(), &end);
          c.q = (end == v.c_str() || std::isnan(q)) ? 0 : std::clamp(q, 0.0, 1.0);
        } else {
          c.params.emplace_back(key, std::string(val));
        }
      }
      if (semi == std::string_view::npos) break;
      item = item.substr(semi + 1);
    }
    if (!c.value.empty()) out.push_back(std::move(c));
  }
  // Highest preference first; the order of equal ones stays.
  std::stable_sort(out.begin(), out.end(),
                   [](const Choice& a, const Choice& b) { return a.q > b.q; });
  return out;
}

std::string Param(const Choice& c, std::string_view key) {
  for (const auto& [k, v] : c.params) {
    if (k == key) return v;
  }
  return {};
}

Format NegotiateFormat(std::string_view accept) {
  for (const auto& c : ParseList(accept)) {
    if (c.q <= 0) continue;
    if (c.value == "application/vnd.google.protobuf" &&
        Param(c, "proto") == "io.prometheus.client.MetricFamily") {
      std::string enc = Param(c, "encoding");
      if (enc == "delimited") return Format::kProtoDelimited;
      if (enc == "text") return Format::kProtoText;
      if (enc == "compact-text") return Format::kProtoCompact;
    }
    if (c.value == "text/plain") {
      std::string version = Param(c, "version");
      if (version.empty() || version == "0.0.4") return Format::kText;
    }
  }
  return Format::kText;
}

// Among identity, gzip and zstd (in that order of preference on a tie), the
// coding with the highest q-value. Identity is acceptable unless refused.
std::string NegotiateEncoding(std::string_view accept_encoding) {
  auto choices = ParseList(accept_encoding);
  auto q_of = [&](std::string_view coding) -> std::optional<double> {
    std::optional<double> star;
    for (const auto& c : choices) {
      if (c.value == coding) return c.q;
      if (c.value == "*" && !star) star = c.q;
    }
    return star;
  };
  std::string best = "identity";
  double best_q = q_of("identity").value_or(0.001);
  for (std::string_view coding : {"gzip", "zstd"}) {
    double q = q_of(coding).value_or(0);
    if (q > 0 && q > best_q) {
      best_q = q;
      best = coding;
    }
  }
  // Nothing acceptable at all: uncompressed is still the most useful answer.
  return best == "identity" ? std::string() : best;
}

// Floats as Prometheus clients write them: the shortest text that reads back
// the same value, in exponent form from 1e+06 or below 1e-4.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = mantissa.front() == '-';
  if (neg) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += "0";
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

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

double SampleValue(const prometheus::ClientMetric& m, prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter: return m.counter.value;
    case prometheus::MetricType::Untyped: return m.untyped.value;
    default: return m.gauge.value;
  }
}

std::string_view TypeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Histogram: return "histogram";
    default: return "untyped";
  }
}

Status CheckSupported(const prometheus::MetricFamily& mf) {
  switch (mf.type) {
    case prometheus::MetricType::Counter:
    case prometheus::MetricType::Gauge:
    case prometheus::MetricType::Histogram:
    case prometheus::MetricType::Untyped: return {};
    default: return Errorf("unsupported metric type of family {}", mf.name);
  }
}

Result<std::string> EncodeText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  for (const auto& mf : families) {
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
        if (!m.label.empty() || le != nullptr) {
          out += "{";
          for (size_t i = 0; i < m.label.size(); ++i) {
            if (i > 0) out += ",";
            out += m.label[i].name + "=\"";
            EscapeInto(out, m.label[i].value, true);
            out += "\"";
          }
          if (le != nullptr) {
            if (!m.label.empty()) out += ",";
            out += "le=\"" + *le + "\"";
          }
          out += "}";
        }
        out += " " + FormatFloat(value);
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
  if (native == nullptr) return;
  pb.set_schema(native->schema);
  pb.set_zero_threshold(native->zero_threshold);
  pb.set_zero_count(native->zero_count);
  for (const auto& span : native->positive_spans) {
    auto* ps = pb.add_positive_span();
    ps->set_offset(span.offset);
    ps->set_length(span.length);
  }
  for (int64_t delta : native->positive_deltas) pb.add_positive_delta(delta);
}

Result<io::prometheus::client::MetricFamily> ToProto(
    const prometheus::MetricFamily& mf, const std::map<size_t, NativeHistogram>* native) {
  if (auto st = CheckSupported(mf); !st) return std::unexpected(st.error());
  io::prometheus::client::MetricFamily pb;
  pb.set_name(mf.name);
  pb.set_help(mf.help);
  switch (mf.type) {
    case prometheus::MetricType::Counter: pb.set_type(io::prometheus::client::COUNTER); break;
    case prometheus::MetricType::Gauge: pb.set_type(io::prometheus::client::GAUGE); break;
    case prometheus::MetricType::Histogram: pb.set_type(io::prometheus::client::HISTOGRAM); break;
    default: pb.set_type(io::prometheus::client::UNTYPED); break;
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
      case prometheus::MetricType::Counter: pm->mutable_counter()->set_value(v); break;
      case prometheus::MetricType::Gauge: pm->mutable_gauge()->set_value(v); break;
      default: pm->mutable_untyped()->set_value(v); break;
    }
    if (m.timestamp_ms != 0) pm->set_timestamp_ms(m.timestamp_ms);
  }
  return pb;
}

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
        google::protobuf::io::StringOutputStream raw(&out);
        google::protobuf::io::CodedOutputStream coded(&raw);
        coded.WriteVarint32(static_cast<uint32_t>(msg.size()));
      }
      out += msg;
    } else if (format == Format::kProtoText) {
      std::string text;
      google::protobuf::TextFormat::PrintToString(*pb, &text);
      out += text;
    } else {
      out += pb->ShortDebugString() + "\n";
    }
  }
  return out;
}

Result<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return MakeError("gzip: init failed");
  }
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

Result<std::string> Zstd(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) return Errorf("zstd: {}", ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

}  // namespace

Result<Exposition> Encode(const std::vector<prometheus::MetricFamily>& families,
                          std::string_view accept, std::string_view accept_encoding,
                          const NativeHistograms* native) {
  Exposition exp;
  Format format = NegotiateFormat(accept);
  Result<std::string> body;
  switch (format) {
    case Format::kText:
      exp.content_type = kTextType;
      body = EncodeText(families);
      break;
    case Format::kProtoDelimited:
      exp.content_type = std::string(kProtoTypePrefix) + "delimited";
      body = EncodeProto(families, format, native);
      break;
    case Format::kProtoText:
      exp.content_type = std::string(kProtoTypePrefix) + "text";
      body = EncodeProto(families, format, native);
      break;
    case Format::kProtoCompact:
      exp.content_type = std::string(kProtoTypePrefix) + "compact-text";
      body = EncodeProto(families, format, native);
      break;
  }
  if (!body) return std::unexpected(body.error());
  exp.content_encoding = NegotiateEncoding(accept_encoding);
  if (exp.content_encoding == "gzip") {
    body = Gzip(*body);
  } else if (exp.content_encoding == "zstd") {
    body = Zstd(*body);
  }
  if (!body) return std::unexpected(body.error());
  exp.body = std::move(*body);
  return exp;
}

}  // namespace reachmeter
