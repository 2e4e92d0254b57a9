#pragma once

#include <cstddef>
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

// Reads a regular file of at most `max_bytes`. The open never blocks: a FIFO,
// a device or a directory is refused ("read <path>: not a regular file"), as
// is a larger file ("read <path>: larger than <max_bytes> bytes"), so that
// whoever can replace the file cannot make the reader wait or fill memory.
std::expected<std::string, FileError> ReadRegularFile(const std::string& path, size_t max_bytes);

}  // namespace reachmeter
