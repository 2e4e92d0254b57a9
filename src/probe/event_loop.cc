#include "probe/event_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <span>
#include <system_error>

#include "common/wait.h"

namespace reachmeter {

namespace {
std::string ErrnoMessage(const char* what) { return fmt::format("{}: {}", what, ErrnoText(errno)); }
}  // namespace

EventLoop::EventLoop() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    error_ = Error(ErrnoMessage("epoll_create1"));
  } else if (wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); wake_fd_ < 0) {
    error_ = Error(ErrnoMessage("eventfd"));
  } else {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
      error_ = Error(ErrnoMessage("epoll_ctl"));
    }
  }
  if (error_) {
    // Half a loop would never wake, or wake at once for ever.
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    wake_fd_ = epoll_fd_ = -1;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    // The process may start no more threads: a loop that never runs is an
    // engine that cannot start.
    if (!error_) error_ = Error(fmt::format("starting the event loop thread: {}", e.what()));
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    wake_fd_ = epoll_fd_ = -1;
  }
}

EventLoop::~EventLoop() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void EventLoop::Post(Task task) {
  {
    std::lock_guard lock(posted_mu_);
    posted_.push_back(std::move(task));
  }
  Wake();
}

void EventLoop::Wake() {
  if (wake_fd_ < 0) {
    // Taking the lock orders this wake after the loop's look at its work.
    { std::lock_guard lock(posted_mu_); }
    posted_cv_.notify_one();
    return;
  }
  const uint64_t one = 1;
  // A full counter already means "wake up".
  (void)!::write(wake_fd_, &one, sizeof one);
}

EventLoop::TimerId EventLoop::AddTimer(Clock::time_point when, Task task) {
  const TimerId id = next_timer_++;
  timers_.emplace(id, std::move(task));
  timer_queue_.emplace(when, id);
  return id;
}

void EventLoop::CancelTimer(TimerId id) { timers_.erase(id); }

Status EventLoop::Watch(int fd, uint32_t events, FdHandler handler) {
  if (error_) return std::unexpected(*error_);
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0)
    return MakeError(ErrnoMessage("epoll_ctl"));
  handlers_[fd] = std::make_shared<FdHandler>(std::move(handler));
  return {};
}

Status EventLoop::Modify(int fd, uint32_t events) {
  if (error_) return std::unexpected(*error_);
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0)
    return MakeError(ErrnoMessage("epoll_ctl"));
  return {};
}

void EventLoop::Unwatch(int fd) {
  if (epoll_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  handlers_.erase(fd);
}

void EventLoop::RunDueTimers() {
  const auto now = Clock::now();
  while (!timer_queue_.empty() && timer_queue_.top().first <= now) {
    const TimerId id = timer_queue_.top().second;
    timer_queue_.pop();
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cancelled
    Task task = std::move(it->second);
    timers_.erase(it);
    task();
  }
}

int EventLoop::NextWaitMs() {
  // Cancelled timers at the head are dropped so they do not wake the loop.
  while (!timer_queue_.empty() && !timers_.contains(timer_queue_.top().second)) timer_queue_.pop();
  if (timer_queue_.empty()) return -1;
  return PollTimeoutMs(timer_queue_.top().first);
}

void EventLoop::Run() {
  // Signals are for the threads that wait for them: a termination signal
  // taken here would end the process past its graceful stop.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (error_) return RunWithoutDescriptors();
  std::array<epoll_event, 64> events;
  while (!stop_) {
    const int n =
        ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), NextWaitMs());
    if (stop_) break;
    for (const epoll_event& ready : std::span(events).first(n > 0 ? static_cast<size_t>(n) : 0)) {
      const int fd = ready.data.fd;
      if (fd == wake_fd_) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        continue;
      }
      auto it = handlers_.find(fd);
      if (it == handlers_.end()) continue;
      // The handler may unwatch its own descriptor.
      auto handler = it->second;
      (*handler)(ready.events);
    }
    RunDueTimers();
    RunPosted();
  }
}

void EventLoop::RunWithoutDescriptors() {
  while (!stop_) {
    {
      std::unique_lock lock(posted_mu_);
      auto woken = [this] { return stop_ || !posted_.empty(); };
      const int wait_ms = NextWaitMs();
      if (wait_ms < 0) {
        posted_cv_.wait(lock, woken);
      } else {
        posted_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), woken);
      }
    }
    if (stop_) break;
    RunDueTimers();
    RunPosted();
  }
}

void EventLoop::RunPosted() {
  std::vector<Task> posted;
  {
    std::lock_guard lock(posted_mu_);
    posted.swap(posted_);
  }
  for (auto& task : posted) task();
}

}  // namespace reachmeter
