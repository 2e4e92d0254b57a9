#include "common/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace reachmeter
