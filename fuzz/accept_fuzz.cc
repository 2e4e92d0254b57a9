// Feeds arbitrary bytes to the metrics endpoint's negotiation: the first line
// is the Accept header, the rest Accept-Encoding. Whatever they hold, an
// answer comes back in a format and coding that were offered, or an error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "metrics/exposition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto newline = bytes.find('\n');
  const std::string_view accept = bytes.substr(0, newline);
  const std::string_view accept_encoding =
      newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);

  static const std::vector<prometheus::MetricFamily> families = [] {
    prometheus::MetricFamily f;
    f.name = "reachmeter_fuzz";
    f.help = "One gauge";
    f.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric m;
    m.label.push_back({"target", "a"});
    m.gauge.value = 1.5;
    f.metric.push_back(m);
    return std::vector<prometheus::MetricFamily>{f};
  }();

  auto out = reachmeter::Encode(families, accept, accept_encoding);
  if (out) {
    const std::string& enc = out->content_encoding;
    if (!enc.empty() && enc != "gzip" && enc != "zstd") std::abort();
    if (out->content_type.empty()) std::abort();
  }
  return 0;
}
