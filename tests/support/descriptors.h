#pragma once

// Running out of file descriptors on purpose.
//
//   {
//     DescriptorsTaken taken(1);   // one descriptor left
//     EventLoop loop;              // its second descriptor fails
//   }                              // everything given back

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace reachmeter::testing {

// Takes every descriptor but `spare` below a lowered open-file limit (at
// most 256), until destruction. The calling process only: nothing else may
// open files meanwhile.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace reachmeter::testing
