#pragma once

// Waiting with a deadline on descriptors.

#include <algorithm>
#include <chrono>
#include <climits>

namespace reachmeter {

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
