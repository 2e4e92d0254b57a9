#include "metrics/work_pool.h"

#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

namespace reachmeter {

WorkPool& WorkPool::Shared() {
  // Never destroyed: its threads may still run a task while the process exits.
  static WorkPool* const pool = new WorkPool();
  return *pool;
}

void WorkPool::Post(std::function<void()> task) {
  {
    std::unique_lock lock(mu_);
    if (!started_) {
      started_ = true;
      // The pool's threads take no signal: they are the signal task's.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      for (int i = 0; i < kThreads; ++i) {
        try {
          std::thread([this] { Work(); }).detach();
          ++threads_;
        } catch (const std::system_error&) {
          break;
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (threads_ > 0) {
      tasks_.push_back(std::move(task));
      lock.unlock();
      ready_.notify_one();
      return;
    }
  }
  task();
}

void WorkPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A failing task (out of memory) must not take the process down.
    }
  }
}

}  // namespace reachmeter
