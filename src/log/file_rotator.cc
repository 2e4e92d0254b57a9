#include "log/file_rotator.h"

namespace reachmeter::log {

// Placeholder until the rotator lands: writes go to standard error.
FileRotator::FileRotator(std::string path, int64_t max_size, Duration max_age, Clock clock)
    : basePath_(std::move(path)), maxSize_(max_size), maxAge_(max_age), clock_(std::move(clock)) {}
FileRotator::~FileRotator() = default;
Result<size_t> FileRotator::Write(std::string_view bytes) { return StderrOutput().Write(bytes); }
Status FileRotator::Close() { return {}; }
std::string FileRotator::getLogPath(int i) const { return basePath_ + "." + std::to_string(i); }
Status FileRotator::Open() { return {}; }
Status FileRotator::Rotate() { return {}; }

std::shared_ptr<FileRotator> NewFileRotator(const std::string& path, int64_t max_size,
                                            Duration max_age) {
  return std::make_shared<FileRotator>(path, max_size, max_age);
}

}  // namespace reachmeter::log
