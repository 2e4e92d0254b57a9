#pragma once

// A single-threaded event loop on epoll: descriptors, timers and tasks posted
// from other threads, all run on the loop's own thread. The probing engine
// runs every exchange in flight on one of these, so a handful of threads
// serve any number of targets.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace reachmeter {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  using FdHandler = std::function<void(uint32_t events)>;
  using TimerId = uint64_t;

  // Starts the loop's thread; the loop's descriptors belong to the calling
  // thread's network namespace, and so does the thread. When its descriptors
  // cannot be made (none left), error() says why: the thread still runs
  // posted tasks and timers, and Watch and Modify fail with that error, so
  // that work on the loop ends with an error instead of waiting forever.
  EventLoop();
  // Stops the thread; tasks still queued are dropped.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Why the loop cannot watch descriptors, if it cannot.
  const std::optional<Error>& error() const { return error_; }
  // Whether the loop got its thread: without one, posted tasks never run.
  bool HasThread() const { return thread_.joinable(); }

  // Runs `task` on the loop's thread, soon. Safe from any thread.
  void Post(Task task);

  // The rest is for the loop's thread only.

  // Runs `task` once `when` has come. Ids are never reused.
  TimerId AddTimer(Clock::time_point when, Task task);
  // Forgets a timer that has not run yet; harmless for one that has.
  void CancelTimer(TimerId id);

  // Calls `handler` with the ready epoll events of `fd` until Unwatch.
  Status Watch(int fd, uint32_t events, FdHandler handler);
  Status Modify(int fd, uint32_t events);
  void Unwatch(int fd);

 private:
  void Run();
  // Run without descriptors: posted tasks and timers only.
  void RunWithoutDescriptors();
  void RunPosted();
  void RunDueTimers();
  int NextWaitMs();
  void Wake();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::optional<Error> error_;
  // Wakes the loop that has no descriptors; goes with posted_mu_.
  std::condition_variable posted_cv_;
  std::atomic<bool> stop_{false};

  std::mutex posted_mu_;
  std::vector<Task> posted_;

  // Timers ordered by due time, then id; the map keeps the tasks so that a
  // cancel is a lookup.
  using TimerKey = std::pair<Clock::time_point, TimerId>;
  std::priority_queue<TimerKey, std::vector<TimerKey>, std::greater<>> timer_queue_;
  std::unordered_map<TimerId, Task> timers_;
  TimerId next_timer_ = 1;

  std::unordered_map<int, std::shared_ptr<FdHandler>> handlers_;

  std::thread thread_;
};

}  // namespace reachmeter
