#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>

namespace reachmeter {

// Checks `done` every `interval` until it holds or `deadline` passes; true
// when it held.
//
//   WaitFor(10s, 20ms, [&] { return server.Ready(); });
template <typename Done>
bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds interval,
               Done&& done) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

template <typename Done>
bool WaitFor(std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval, Done&& done) {
  return WaitUntil(std::chrono::steady_clock::now() + timeout, interval, std::forward<Done>(done));
}

// The time left until `deadline` as poll(2) and epoll_wait(2) take it:
// milliseconds rounded up (a wait never wakes just before the deadline to spin
// at zero), never negative, at most INT_MAX.
inline int PollTimeoutMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace reachmeter
