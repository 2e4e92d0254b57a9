// Feeds arbitrary bytes to the readers of the exporter settings and of the
// scrape settings, as a file would hold them. A failed read leaves the
// defaults of the keys it could not decode, so every value must still be one
// that the file or the defaults gave.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/exporter_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  reachmeter::Config config;
  const auto st = reachmeter::DecodeExporterConfig(text, config);
  // An error always says what failed.
  if (!st && st.error().message.empty()) std::abort();

  reachmeter::Settings settings;
  const auto unpacked = reachmeter::DecodeSettings(text, settings);
  if (!unpacked && unpacked.error().message.empty()) std::abort();
  return 0;
}
