#pragma once

// Helpers for tests that drive a Reachmeter in-process.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "metrics/collector.h"

namespace reachmeter::testing {

// A file under the temporary directory holding `text`, removed with the
// object. The name joins `stem`, the process id and the object's address, so
// two live files never collide.
struct TempFile {
  std::filesystem::path path;
  TempFile(const std::string& stem, const std::string& text);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

// Gathered gauge values keyed as "name{label=value,...}", labels in the order
// gathered (sorted by name).
std::map<std::string, double> Flatten(const std::vector<prometheus::MetricFamily>& families);

}  // namespace reachmeter::testing
