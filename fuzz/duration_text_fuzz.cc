// Feeds arbitrary bytes to the duration reader (intervals and time-outs in
// both configuration files): it must return a duration or an error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/duration_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)reachmeter::ParseDuration(text);
  return 0;
}
