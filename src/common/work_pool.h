#pragma once

// The threads that do the CPU work of scrapes: planning a family's probes
// against its cache, writing results into the stores, and gathering the
// families when the last one completes. A scrape holds none of them while it
// waits for its probes (those run on the engine's loop), so two threads serve
// any number of concurrent scrapes. The service makes one, next to its
// probing engine, and hands it to whatever needs it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace reachmeter {

class WorkPool {
 public:
  static constexpr int kThreads = 2;

  // The threads start on the first Post.
  WorkPool() = default;
  // Stops the threads once their current tasks end; tasks still queued are
  // dropped. Safe from a task of the pool.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `task` on a thread of the pool, tasks in the order they came. When
  // no thread of the pool could be started (the process's limit), the task
  // runs on the calling thread.
  void Post(std::function<void()> task);

 private:
  // Shared with the threads, which may outlive the pool by the end of the
  // task that destroyed it.
  struct Queue {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
  };
  static void Work(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::mutex start_mu_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace reachmeter
