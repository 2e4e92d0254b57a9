/*
 * Creates temporary files for tests and flattens gathered metrics into a map indexed by text.
 */
#include "support/gathered.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace reachmeter::testing {

namespace fs = std::filesystem;

TempFile::TempFile(const std::string& stem, const std::string& text)
    : path(fs::temp_directory_path() / (stem + "_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)))) {
  std::ofstream(path) << text;
}

TempFile::~TempFile() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove(path, ec);
}

std::map<std::string, double> Flatten(const std::vector<prometheus::MetricFamily>& families) {
  std::map<std::string, double> out;
  for (const auto& f : families) {
    for (const auto& m : f.metric) {
      std::string key = f.name + "{";
      for (size_t i = 0; i < m.label.size(); ++i) {
        key += (i ? "," : "") + m.label[i].name + "=" + m.label[i].value;
      }
      // Labels a=1 and b=2 on f give "f{a=1,b=2}", no labels "f{}"; a repeated key keeps the last
      // value.
      out[key + "}"] = m.gauge.value;
    }
  }
  return out;
}

}  // namespace reachmeter::testing
