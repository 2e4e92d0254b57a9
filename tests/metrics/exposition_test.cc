#include "metrics/exposition.h"

#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <limits>

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include "metrics.pb.h"
#include "metrics/collector.h"
#include "support/collect_now.h"

namespace reachmeter {
namespace {

constexpr const char kText[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char kDelimited[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

prometheus::MetricFamily Gauge(std::string name, std::string help,
                               std::vector<std::pair<std::vector<prometheus::ClientMetric::Label>,
                                                     double>> series) {
  prometheus::MetricFamily mf;
  mf.name = std::move(name);
  mf.help = std::move(help);
  mf.type = prometheus::MetricType::Gauge;
  for (auto& [labels, value] : series) {
    prometheus::ClientMetric m;
    m.label = labels;
    m.gauge.value = value;
    mf.metric.push_back(m);
  }
  return mf;
}

std::vector<prometheus::MetricFamily> Sample() {
  return {Gauge("ping_loss_ratio", "Packet loss \\ ratio\nper target",
                {{{{"ip", "127.0.0.1"}, {"name", "lo \"quoted\"\\\n"}}, 0.25},
                 {{{"ip", "::1"}, {"name", "v6|x"}}, 1}}),
          Gauge("ping_up", "Up", {{{}, 1}}), Gauge("empty_family", "nothing", {})};
}

TEST(Exposition, TextFormat) {
  auto exp = Encode(Sample(), "", "");
  ASSERT_TRUE(exp.has_value());
  EXPECT_EQ(exp->content_type, kText);
  EXPECT_EQ(exp->content_encoding, "");
  EXPECT_EQ(exp->body,
            "# HELP ping_loss_ratio Packet loss \\\\ ratio\\nper target\n"
            "# TYPE ping_loss_ratio gauge\n"
            "ping_loss_ratio{ip=\"127.0.0.1\",name=\"lo \\\"quoted\\\"\\\\\\n\"} 0.25\n"
            "ping_loss_ratio{ip=\"::1\",name=\"v6|x\"} 1\n"
            "# HELP ping_up Up\n"
            "# TYPE ping_up gauge\n"
            "ping_up 1\n");
}

TEST(Exposition, FloatTexts) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-1, "-1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) {
    auto exp = Encode({Gauge("g", "h", {{{}, value}})}, "text/plain", "");
    ASSERT_TRUE(exp.has_value());
    EXPECT_EQ(exp->body, "# HELP g h\n# TYPE g gauge\ng " + text + "\n") << text;
  }
}

TEST(Exposition, DelimitedProtobufRoundTrip) {
  auto exp = Encode(Sample(),
                    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                    "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
                    "");
  ASSERT_TRUE(exp.has_value());
  EXPECT_EQ(exp->content_type, kDelimited);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(exp->body.data()),
                                            static_cast<int>(exp->body.size()));
  std::vector<io::prometheus::client::MetricFamily> got;
  uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    auto limit = in.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily mf;
    ASSERT_TRUE(mf.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    got.push_back(mf);
  }
  ASSERT_EQ(got.size(), 2u);  // the empty family is left out
  EXPECT_EQ(got[0].name(), "ping_loss_ratio");
  EXPECT_EQ(got[0].help(), "Packet loss \\ ratio\nper target");
  EXPECT_EQ(got[0].type(), io::prometheus::client::GAUGE);
  ASSERT_EQ(got[0].metric_size(), 2);
  EXPECT_EQ(got[0].metric(0).label(1).value(), "lo \"quoted\"\\\n");
  EXPECT_EQ(got[0].metric(0).gauge().value(), 0.25);
  EXPECT_EQ(got[1].metric(0).gauge().value(), 1);
}

// Histograms come from the registry, which sorts the series: the native
// parts must follow their series there.
class HistogramCollector : public Collector {
 public:
  std::shared_ptr<const Desc> desc = std::make_shared<const Desc>(
      Desc{"rtt_seconds", "Round trips", {"ip"}, prometheus::MetricType::Histogram});
  void Describe(const DescSink& sink) override { sink(desc); }
  void Collect(const MetricSink& sink) override {
    for (int ip : {2, 1}) {
      const auto times = static_cast<uint64_t>(ip);
      HistogramValue h;
      h.count = 3 * times;
      h.sum = 0.5 * ip;
      h.buckets = {{0.001, times}, {0.002, 2 * times}};
      NativeHistogram& n = h.native.emplace();
      n.schema = 3;
      n.zero_threshold = 0.5;
      n.zero_count = times;
      n.positive_spans = {{-10 * ip, 2}, {3, 1}};
      n.positive_deltas = {ip, 1, -2};
      sink(ConstMetric{desc, 0, {"10.0.0." + std::to_string(ip)}, std::make_shared<const HistogramValue>(h)});
    }
  }
};

TEST(Exposition, Histograms) {
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<HistogramCollector>()).has_value());
  NativeHistograms native;
  auto families = testing::GatherNow(registry, &native);
  ASSERT_TRUE(families.has_value()) << families.error().message;

  auto text = Encode(*families, "", "", &native);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->body,
            "# HELP rtt_seconds Round trips\n"
            "# TYPE rtt_seconds histogram\n"
            "rtt_seconds_bucket{ip=\"10.0.0.1\",le=\"0.001\"} 1\n"
            "rtt_seconds_bucket{ip=\"10.0.0.1\",le=\"0.002\"} 2\n"
            "rtt_seconds_bucket{ip=\"10.0.0.1\",le=\"+Inf\"} 3\n"
            "rtt_seconds_sum{ip=\"10.0.0.1\"} 0.5\n"
            "rtt_seconds_count{ip=\"10.0.0.1\"} 3\n"
            "rtt_seconds_bucket{ip=\"10.0.0.2\",le=\"0.001\"} 2\n"
            "rtt_seconds_bucket{ip=\"10.0.0.2\",le=\"0.002\"} 4\n"
            "rtt_seconds_bucket{ip=\"10.0.0.2\",le=\"+Inf\"} 6\n"
            "rtt_seconds_sum{ip=\"10.0.0.2\"} 1\n"
            "rtt_seconds_count{ip=\"10.0.0.2\"} 6\n");

  auto proto = Encode(*families, kDelimited, "", &native);
  ASSERT_TRUE(proto.has_value());
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(proto->body.data()),
                                            static_cast<int>(proto->body.size()));
  uint32_t size = 0;
  ASSERT_TRUE(in.ReadVarint32(&size));
  in.PushLimit(static_cast<int>(size));
  io::prometheus::client::MetricFamily mf;
  ASSERT_TRUE(mf.ParseFromCodedStream(&in));
  EXPECT_EQ(mf.type(), io::prometheus::client::HISTOGRAM);
  ASSERT_EQ(mf.metric_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const int ip = i + 1;
    const auto times = static_cast<uint64_t>(ip);
    const auto& m = mf.metric(i);
    EXPECT_EQ(m.label(0).value(), "10.0.0." + std::to_string(ip));
    const auto& h = m.histogram();
    EXPECT_EQ(h.sample_count(), 3 * times);
    EXPECT_EQ(h.sample_sum(), 0.5 * ip);
    ASSERT_EQ(h.bucket_size(), 2);
    EXPECT_EQ(h.bucket(1).upper_bound(), 0.002);
    EXPECT_EQ(h.bucket(1).cumulative_count(), 2 * times);
    EXPECT_EQ(h.schema(), 3);
    EXPECT_EQ(h.zero_threshold(), 0.5);
    EXPECT_EQ(h.zero_count(), times);
    ASSERT_EQ(h.positive_span_size(), 2);
    EXPECT_EQ(h.positive_span(0).offset(), -10 * ip);
    EXPECT_EQ(h.positive_span(0).length(), 2u);
    EXPECT_EQ(h.positive_span(1).offset(), 3);
    ASSERT_EQ(h.positive_delta_size(), 3);
    EXPECT_EQ(h.positive_delta(0), ip);
    EXPECT_EQ(h.positive_delta(2), -2);
  }
}

TEST(Exposition, FormatNegotiation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", kText},
      {"*/*", kText},
      {"text/plain;version=0.0.4", kText},
      {"application/json", kText},
      // Refused by its q-value.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0",
       kText},
      // The higher q-value wins whatever the order.
      {"text/plain;q=0.2, application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.9",
       kDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text"},
  };
  for (const auto& [accept, type] : cases) {
    auto exp = Encode(Sample(), accept, "");
    ASSERT_TRUE(exp.has_value());
    EXPECT_EQ(exp->content_type, type) << accept;
  }
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

std::string Unzstd(const std::string& in) {
  std::string out(1 << 16, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(n)) return "<bad zstd>";
  out.resize(n);
  return out;
}

TEST(Exposition, CompressionNegotiation) {
  const std::string plain = Encode(Sample(), "", "")->body;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"gzip", "gzip"},
      {"zstd", "zstd"},
      {"gzip, deflate, br, zstd", "gzip"},
      {"gzip;q=0.5, zstd", "zstd"},
      {"zstd;q=0, gzip;q=0.1", "gzip"},
      {"identity, gzip", ""},
      {"identity;q=0.2, gzip;q=0.8", "gzip"},
      {"br", ""},
      {"*", ""},
      {"*;q=0.5, identity;q=0", "gzip"},
      {"gzip;q=0, zstd;q=0", ""},
  };
  for (const auto& [accept_encoding, coding] : cases) {
    auto exp = Encode(Sample(), "", accept_encoding);
    ASSERT_TRUE(exp.has_value());
    EXPECT_EQ(exp->content_encoding, coding) << accept_encoding;
    if (coding == "gzip") {
      EXPECT_EQ(Gunzip(exp->body), plain);
    } else if (coding == "zstd") {
      EXPECT_EQ(Unzstd(exp->body), plain);
    } else {
      EXPECT_EQ(exp->body, plain);
    }
  }
}

TEST(Exposition, UnsupportedTypeFails) {
  prometheus::MetricFamily mf = Gauge("h", "x", {{{}, 1}});
  mf.type = prometheus::MetricType::Summary;
  EXPECT_FALSE(Encode({mf}, "", "").has_value());
}

}  // namespace
}  // namespace reachmeter
