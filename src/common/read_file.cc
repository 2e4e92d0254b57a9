/*
 * Reads a file into a string through a descriptor that closes on every return path. Both readers
 * share one loop, which copies blocks until end of file, a failure or the size limit. A failure
 * returns the step, the message and the errno, and the bytes read so far are dropped.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "common/fd.h"

namespace reachmeter {

namespace {

// Appends the rest of `fd` to `data`. Returns 0, the errno of a failed read,
// or EFBIG once `data` would pass `max_bytes`.
int ReadRest(int fd, std::string& data, size_t max_bytes) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // data never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, a read of 3 exceeds the 2 left and fails before the append.
    if (static_cast<size_t>(n) > max_bytes - data.size()) return EFBIG;
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::expected<std::string, FileError> ReadWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Saved first, because the calls that build the message may change errno.
    const int err = errno;
    return std::unexpected(FileError{FileError::Step::kOpen,
                                     Error(fmt::format("open {}: {}", path, ErrnoText(err))), err});
  }
  std::string data;
  if (const int err = ReadRest(fd.get(), data, SIZE_MAX); err != 0) {
    return std::unexpected(FileError{FileError::Step::kRead,
                                     Error(fmt::format("read {}: {}", path, ErrnoText(err))), err});
  }
  return data;
}

std::expected<std::string, FileError> ReadRegularFile(const std::string& path, size_t max_bytes) {
  auto fail = [&](FileError::Step step, int err, std::string_view reason) {
    const char* verb = step == FileError::Step::kOpen ? "open" : "read";
    return std::unexpected(
        FileError{step, Error(fmt::format("{} {}: {}", verb, path, reason)), err});
  };
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. The type and size are
  // then taken from the descriptor, so replacing the path later cannot change which file was
  // checked.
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
  // The file may grow while it is read.
  if (const int err = ReadRest(fd.get(), data, max_bytes); err != 0) {
    return fail(FileError::Step::kRead, err, err == EFBIG ? too_large : ErrnoText(err));
  }
  return data;
}

}  // namespace reachmeter
