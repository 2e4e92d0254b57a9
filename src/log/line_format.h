#pragma once

#include <string>

#include "log/logger.h"

namespace reachmeter::log {

// The default line format of the file form.
inline constexpr const char kDefaultLineFormat[] =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// RFC 3339 with up to nine fractional digits, trailing zeros trimmed, local
// zone ("Z" for UTC).
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t);

// Renders an entry through kDefaultLineFormat.
std::string FileFormat(const Entry& entry);

}  // namespace reachmeter::log
