#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace reachmeter {

// Runs fn(i) for every i in [0, n) on at most `max_in_flight` threads, each
// taking the next index from a shared counter, and returns when all are done.
// With n <= 1 it runs on the caller's thread.
template <typename Fn>
void ParallelFor(size_t n, size_t max_in_flight, Fn&& fn) {
  if (n == 0) return;
  const size_t workers = std::min(n, std::max<size_t>(max_in_flight, 1));
  if (workers == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::jthread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) {
    // When the process may start no more threads, fewer share the work.
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}

}  // namespace reachmeter
