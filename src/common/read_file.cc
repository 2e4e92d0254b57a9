#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "common/fd.h"

namespace reachmeter {

std::expected<std::string, FileError> ReadWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return std::unexpected(FileError{FileError::Step::kOpen,
                                     Error(fmt::format("open {}: {}", path, ErrnoText(err))), err});
  }
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(FileError{FileError::Step::kRead,
                                       Error(fmt::format("read {}: {}", path, ErrnoText(err))), err});
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

std::expected<std::string, FileError> ReadRegularFile(const std::string& path, size_t max_bytes) {
  auto fail = [&](FileError::Step step, int err, std::string_view reason) {
    const char* verb = step == FileError::Step::kOpen ? "open" : "read";
    return std::unexpected(
        FileError{step, Error(fmt::format("{} {}: {}", verb, path, reason)), err});
  };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return fail(FileError::Step::kOpen, err, ErrnoText(err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return fail(FileError::Step::kRead, err, ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) return fail(FileError::Step::kRead, EINVAL, "not a regular file");
  const std::string too_large = fmt::format("larger than {} bytes", max_bytes);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return fail(FileError::Step::kRead, EFBIG, too_large);
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return fail(FileError::Step::kRead, err, ErrnoText(err));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      return fail(FileError::Step::kRead, EFBIG, too_large);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace reachmeter
