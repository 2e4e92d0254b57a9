#pragma once

#include <string>

#include "log/logger.h"

namespace reachmeter::log {

// The default line format of the file form.
inline constexpr const char kDefaultLineFormat[] =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// Renders an entry through kDefaultLineFormat.
std::string FileFormat(const Entry& entry);

}  // namespace reachmeter::log
