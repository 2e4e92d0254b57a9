#pragma once

// The threads that do the CPU work of scrapes: planning a family's probes
// against its cache, writing results into the stores, and gathering the
// families when the last one completes. A scrape holds none of them while it
// waits for its probes (those run on the engine's loop), so two threads serve
// any number of concurrent scrapes.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace reachmeter {

class WorkPool {
 public:
  static constexpr int kThreads = 2;

  // The process's pool, its threads started on first use and kept for the
  // life of the process.
  static WorkPool& Shared();

  // Runs `task` on a thread of the pool, tasks in the order they came. When
  // no thread of the pool could be started (the process's limit), the task
  // runs on the calling thread.
  void Post(std::function<void()> task);

 private:
  WorkPool() = default;
  void Work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  int threads_ = 0;
  bool started_ = false;
};

}  // namespace reachmeter
