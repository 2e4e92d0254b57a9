#pragma once

// The output of the file form: a log file rotated by size and age into
// numbered siblings ".1" (newest) to ".4" (oldest).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/duration.h"
#include "common/fd.h"
#include "log/logger.h"

namespace reachmeter::log {

class FileRotator : public Output {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates the log directory when it is missing (a failure shows on the first
  // write). The file itself is opened by the first write. Sizes beyond the
  // signed 64-bit range mean "no size limit" rather than turning negative.
  // `clock` gives the wall time for the age check (system clock by default).
  FileRotator(std::string path, uint64_t max_size, Duration max_age, Clock clock = nullptr);
  ~FileRotator() override;

  Result<size_t> Write(std::string_view bytes) override;
  Status Close();

  std::string getLogPath(int i) const;

 private:
  std::chrono::system_clock::time_point Now() const;
  Status Open();
  Status Rotate();

  std::string basePath_;
  int64_t maxSize_;
  Duration maxAge_;
  UniqueFd fd_;
  bool regular_ = true;  // false: not a regular file, never rotated
  int64_t size_ = 0;
  std::chrono::system_clock::time_point startTime_;
  int keepFiles_ = 5;
  Clock clock_;
};

std::shared_ptr<FileRotator> NewFileRotator(const std::string& path, uint64_t max_size,
                                            Duration max_age);

// Writes the formatted message to standard output as it is (no line end), and
// logs it at info.
template <typename... Args>
void LogOutput(const Msg& f, Args&&... args);

}  // namespace reachmeter::log

#include "log/output_impl.h"
