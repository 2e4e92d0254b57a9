#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "probe/echo_transport.h"

namespace reachmeter {

struct PingResult {
  bool Success = false;
  std::string DestAddr;
  std::string DestIp;
  double DropRate = 0;
  Duration SumTime{0};
  Duration BestTime{0};
  Duration AvgTime{0};
  Duration WorstTime{0};
  Duration SquaredDeviationTime{0};
  Duration UncorrectedSDTime{0};
  Duration CorrectedSDTime{0};
  Duration RangeTime{0};
  int64_t SntSummary = 0;
  int64_t SntFailSummary = 0;
  Duration SntTimeSummary{0};
};

// The echoes of a series go one after another: the next one when the
// previous is answered, or this long after it was sent, whichever comes
// first. Each keeps its own time-out, so a silent address takes about
// (count - 1) x this + one time-out instead of count time-outs.
inline constexpr Duration kPingEchoSpacing = std::chrono::milliseconds(500);
inline constexpr int kPingTTL = 128;

// The statistics of a series of `count` echoes whose answered round trips,
// in the order the echoes were sent, are `times`.
PingResult PingResultOf(const std::string& host, const std::string& address, int64_t count,
                        const std::vector<Duration>& times);

// Starts one ping series of `count` echoes to `address` on `transport`. An
// echo counts as answered only when the answer comes from `address` itself.
// `done` runs once, on the transport's thread (at once when count is 0), with
// the series' statistics, or, when no echo was answered, why the last one was
// not (its statistics are then PingResultOf(host, address, count, {})).
void Ping(EchoTransport& transport, const std::string& host, const std::string& address,
               Duration timeout, int64_t count, std::function<void(Result<PingResult>)> done);

}  // namespace reachmeter
