// Feeds arbitrary bytes to the byte-size reader (the log's max_size and
// --log.max_size): it must return a count or an error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/byte_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)reachmeter::ParseBytes(text);
  return 0;
}
