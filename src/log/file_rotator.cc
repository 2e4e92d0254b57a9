#include "log/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace reachmeter::log {

namespace {

// "<op> <path>: <reason>", the reason in lower case as the system error
// texts of other tools read.
Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and its missing parents with mode 0755 (before the umask).
void MakeDirs(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
  std::string parent = DirName(dir);
  if (parent != dir) MakeDirs(parent);
  (void)::mkdir(dir.c_str(), 0755);
}

std::chrono::system_clock::time_point MTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// open(2) without waiting: a FIFO with no reader would block the open (and
// the logger with it) until a reader comes; without O_NONBLOCK it fails with
// ENXIO instead. Writes block again afterwards, as they do for a file.
int OpenLog(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

FileRotator::FileRotator(std::string path, uint64_t max_size, Duration max_age, Clock clock)
    : basePath_(std::move(path)),
      maxSize_(max_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(max_size)),
      maxAge_(max_age),
      clock_(std::move(clock)) {
  MakeDirs(DirName(basePath_));
}

FileRotator::~FileRotator() = default;

std::chrono::system_clock::time_point FileRotator::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::string FileRotator::getLogPath(int i) const { return fmt::format("{}.{}", basePath_, i); }

Status FileRotator::Open() {
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(PathError("stat", basePath_, errno));
    fd_.Reset(OpenLog(basePath_, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_) return std::unexpected(PathError("open", basePath_, errno));
    regular_ = true;
    size_ = 0;
    startTime_ = Now();
    return {};
  }
  fd_.Reset(OpenLog(basePath_, O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd_) return std::unexpected(PathError("open", basePath_, errno));
  // Only a regular file is rotated. A device or a pipe named as the log
  // (/dev/null to throw it away, /dev/stderr) is written to as it is: renaming
  // it would move the device node aside and later delete it.
  struct stat opened {};
  regular_ = ::fstat(fd_.get(), &opened) == 0 && S_ISREG(opened.st_mode);
  size_ = st.st_size;
  startTime_ = MTime(st);
  return {};
}

Status FileRotator::Rotate() {
  // The descriptor is gone after close() even when it reports an error, so a
  // failure anywhere below leaves no file open and the next write reopens (or
  // creates) the base path instead of failing on a closed file for good.
  if (fd_.Close() != 0) return std::unexpected(PathError("close", basePath_, errno));

  for (int i = keepFiles_ - 1; i >= 1; --i) {
    const std::string path = getLogPath(i);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (i == keepFiles_ - 1) {
      if (::unlink(path.c_str()) != 0) return std::unexpected(PathError("remove", path, errno));
    } else {
      const std::string next = getLogPath(i + 1);
      if (::rename(path.c_str(), next.c_str()) != 0) {
        return std::unexpected(PathError("rename", path + " " + next, errno));
      }
    }
  }
  const std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return std::unexpected(PathError("rename", basePath_ + " " + first, errno));
  }

  fd_.Reset(OpenLog(basePath_, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd_) return std::unexpected(PathError("open", basePath_, errno));
  size_ = 0;
  startTime_ = Now();
  return {};
}

Result<size_t> FileRotator::Write(std::string_view bytes) {
  if (!fd_) {
    if (auto opened = Open(); !opened) return std::unexpected(opened.error());
  }
  if (regular_ && (size_ > maxSize_ || Now() - startTime_ > maxAge_)) {
    if (auto rotated = Rotate(); !rotated) return std::unexpected(rotated.error());
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", basePath_, errno));
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

Status FileRotator::Close() {
  if (!fd_) return {};
  if (fd_.Close() != 0) return std::unexpected(PathError("close", basePath_, errno));
  return {};
}

std::shared_ptr<FileRotator> NewFileRotator(const std::string& path, uint64_t max_size,
                                            Duration max_age) {
  return std::make_shared<FileRotator>(path, max_size, max_age);
}

}  // namespace reachmeter::log
