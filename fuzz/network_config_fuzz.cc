// Feeds arbitrary bytes to the probe configuration's reader, as a file would
// hold them: it must return a configuration or an error, within the time and
// memory limits the fuzzer sets (yaml-cpp's multi-document reader once spun
// without end on a 29-byte input).

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/network_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)reachmeter::DecodeNetworkConfig(text);
  return 0;
}
