#include "config/byte_size.h"

#include <string>

namespace reachmeter {

// Placeholder until the size parser lands: plain byte counts only.
Result<uint64_t> ParseBytes(std::string_view text) {
  try {
    return std::stoull(std::string(text));
  } catch (...) {
    return MakeError("unhandled size");
  }
}

}  // namespace reachmeter
