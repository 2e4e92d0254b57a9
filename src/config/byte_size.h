#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace reachmeter {

// Human-readable byte sizes: "10MB", "10MiB", "1.5 GB", "1,000kb", "512".
// Errors: the number parser's text, "unhandled size name: <unit>", "too large: <input>".
Result<uint64_t> ParseBytes(std::string_view text);

}  // namespace reachmeter
