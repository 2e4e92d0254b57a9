#pragma once

// What replaces the context's engine in an echo family (ping, MTR) where
// given: tests and benchmarks probe through these instead.

#include <chrono>
#include <functional>

#include "probe/echo_transport.h"

namespace reachmeter {

// `Runner` starts one probe on scrape: a ping series or a trace.
template <typename Runner>
struct EchoFamilyOptions {
  using CacheClock = std::function<std::chrono::steady_clock::time_point()>;
  using Poster = std::function<void(std::function<void()>)>;

  // The runner of probes on scrape.
  Runner run{};
  // The clock that ages cached results.
  CacheClock cache_clock{};
  // The transport the background probes run on, and how to run a task on
  // its thread.
  EchoTransport* transport = nullptr;
  Poster post{};
};

}  // namespace reachmeter
