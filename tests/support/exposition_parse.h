#pragma once

// Reading the samples back out of a Prometheus text exposition.
//
//   std::vector<std::string> bad;
//   for (const Sample& s : ParseSamples(body, &bad)) ...   // s.name, s.labels, s.value

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace reachmeter::testing {

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
  bool operator==(const Sample&) const = default;
};

// One sample line, `name{key="value",...} value [timestamp]` (label values
// unescaped), or nullopt when the line does not have that form.
std::optional<Sample> ParseSampleLine(const std::string& line);

// The samples of a text exposition in their order; blank and comment lines
// are skipped. Lines that are not samples are left out and, when `malformed`
// is given, appended to it.
std::vector<Sample> ParseSamples(const std::string& text,
                                 std::vector<std::string>* malformed = nullptr);

}  // namespace reachmeter::testing
