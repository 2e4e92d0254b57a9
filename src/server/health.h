#pragma once

#include <string>
#include <string_view>

namespace reachmeter {

// The health answer: {"status":...,"message":...} and a line feed, compact,
// with characters that are special in HTML escaped inside strings.
std::string EncodeHealthz(std::string_view status, std::string_view message);

}  // namespace reachmeter
