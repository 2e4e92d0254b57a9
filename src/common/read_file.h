#pragma once

#include <expected>
#include <string>

#include "common/error.h"

namespace reachmeter {

// What reading a whole file failed at, with "open <path>: <reason>" or
// "read <path>: <reason>" (a directory opens, and fails to read).
struct FileError {
  enum class Step { kOpen, kRead } step;
  Error error;
  int err = 0;  // the errno behind it
};

std::expected<std::string, FileError> ReadWholeFile(const std::string& path);

}  // namespace reachmeter
