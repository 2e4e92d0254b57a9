#pragma once

// Starts exchanges on an event loop no faster than a rate (a token bucket
// with a burst) and with at most so many in flight, in the order they were
// submitted. A burst of connections at one server fills its listen backlog,
// and the SYNs it drops come back a second later as invented latency.

#include <cstddef>
#include <deque>
#include <functional>

#include "probe/event_loop.h"
#include "probe/token_bucket.h"

namespace reachmeter {

class PacedQueue {
 public:
  using Clock = EventLoop::Clock;

  PacedQueue(EventLoop& loop, double rate, double burst, size_t max_in_flight)
      : loop_(loop), bucket_(rate, burst), max_in_flight_(max_in_flight) {}
  PacedQueue(const PacedQueue&) = delete;
  PacedQueue& operator=(const PacedQueue&) = delete;
  ~PacedQueue() {
    if (timer_ != 0) loop_.CancelTimer(timer_);
  }

  // Loop thread only. Runs `start` once a token and a slot are free; the
  // exchange it starts calls Release() once when it ends.
  void Submit(std::function<void()> start) {
    waiting_.push_back(std::move(start));
    Pump();
  }
  void Release() {
    --in_flight_;
    Pump();
  }

 private:
  void Pump() {
    bucket_.Refill(Clock::now());
    while (!waiting_.empty() && in_flight_ < max_in_flight_ && bucket_.Take()) {
      auto start = std::move(waiting_.front());
      waiting_.pop_front();
      ++in_flight_;
      start();
    }
    // Out of tokens: come back when the next one is due. Out of slots: a
    // Release comes back.
    if (!waiting_.empty() && in_flight_ < max_in_flight_ && timer_ == 0) {
      timer_ = loop_.AddTimer(bucket_.NextToken(), [this] {
        timer_ = 0;
        Pump();
      });
    }
  }

  EventLoop& loop_;
  TokenBucket bucket_;
  const size_t max_in_flight_;
  size_t in_flight_ = 0;
  std::deque<std::function<void()>> waiting_;
  EventLoop::TimerId timer_ = 0;
};

}  // namespace reachmeter
