#pragma once

// Encodes gathered families for the metrics endpoint: text format 0.0.4 or
// the delimited protobuf form (from the Accept header), compressed with gzip
// or zstd (from Accept-Encoding).

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "common/error.h"
#include "metrics/collector.h"

namespace reachmeter {

struct Exposition {
  std::string content_type;
  std::string content_encoding;  // empty for identity
  std::string body;
};

// `native` adds the native parts of histograms to the protobuf forms (the
// text format has no place for them).
Result<Exposition> Encode(const std::vector<prometheus::MetricFamily>& families,
                          std::string_view accept, std::string_view accept_encoding,
                          const NativeHistograms* native = nullptr);

}  // namespace reachmeter
