#include "common/work_pool.h"

#include <signal.h>

#include <system_error>
#include <utility>

namespace reachmeter {

WorkPool::~WorkPool() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(queue_->mu);
    queue_->stop = true;
    dropped.swap(queue_->tasks);
  }
  queue_->ready.notify_all();
  std::lock_guard lock(start_mu_);
  for (std::thread& t : threads_) {
    // A task of the pool that drops its last owner ends on its own.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void WorkPool::Post(std::function<void()> task) {
  bool threads = false;
  {
    std::lock_guard lock(start_mu_);
    if (!started_) {
      started_ = true;
      // The pool's threads take no signal: they are the signal task's.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      for (int i = 0; i < kThreads; ++i) {
        try {
          threads_.emplace_back([queue = queue_] { Work(queue); });
        } catch (const std::system_error&) {
          break;
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    threads = !threads_.empty();
  }
  if (!threads) return task();
  {
    std::lock_guard lock(queue_->mu);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->ready.notify_one();
}

void WorkPool::Work(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue->mu);
      queue->ready.wait(lock, [&] { return queue->stop || !queue->tasks.empty(); });
      if (queue->stop) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A failing task (out of memory) must not take the process down.
    }
  }
}

}  // namespace reachmeter
