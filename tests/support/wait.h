#pragma once

// Polling for a condition with a deadline.

#include <chrono>
#include <thread>
#include <utility>

namespace reachmeter::testing {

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

}  // namespace reachmeter::testing
