#pragma once

// Encodes a collection for the metrics endpoint: text format 0.0.4 or the
// delimited protobuf form (from the Accept header), compressed with gzip or
// zstd (from Accept-Encoding). The encoders walk the snapshot's series
// straight into the answer and compress as they go, so a scrape holds no
// intermediate copy of the families nor an uncompressed copy of the answer.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "common/error.h"
#include "metrics/collector.h"

namespace reachmeter {

enum class ExpositionFormat { kText, kProtoDelimited, kProtoText, kProtoCompact };

struct Negotiated {
  ExpositionFormat format = ExpositionFormat::kText;
  std::string content_type;
  std::string content_encoding;  // empty for identity
};

// The format and coding that the request's headers ask for.
Negotiated Negotiate(std::string_view accept, std::string_view accept_encoding);

// Encodes a snapshot piece by piece, for an answer sent while it is encoded.
class ExpositionEncoder {
 public:
  ExpositionEncoder(std::shared_ptr<const MetricsSnapshot> snap, Negotiated how);
  ~ExpositionEncoder();
  ExpositionEncoder(const ExpositionEncoder&) = delete;
  ExpositionEncoder& operator=(const ExpositionEncoder&) = delete;

  // Fails when the snapshot cannot be encoded (a type that the formats do
  // not have) or the compressor cannot start: before anything is written.
  Status Start();
  // Appends the next part of the answer to `out`, until `out` holds at least
  // `at_least` bytes or the answer is complete; true while more follows.
  Result<bool> Next(std::string& out, size_t at_least);

  const Negotiated& how() const { return how_; }

 private:
  struct State;
  std::shared_ptr<const MetricsSnapshot> snap_;
  Negotiated how_;
  std::unique_ptr<State> state_;
  size_t family_ = 0, series_ = 0;
  bool header_ = false, finished_ = false;
};

// Appends the answer for `snap`, encoded and compressed as `how` says, to
// `out`.
Status EncodeTo(const MetricsSnapshot& snap, const Negotiated& how, std::string& out);

struct Exposition {
  std::string content_type;
  std::string content_encoding;  // empty for identity
  std::string body;
};

Result<Exposition> Encode(const MetricsSnapshot& snap, std::string_view accept,
                          std::string_view accept_encoding);

// The same for client library families. `native` adds the native parts of
// histograms to the protobuf forms (the text format has no place for them).
Result<Exposition> Encode(const std::vector<prometheus::MetricFamily>& families,
                          std::string_view accept, std::string_view accept_encoding,
                          const NativeHistograms* native = nullptr);

}  // namespace reachmeter
