#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/duration.h"
#include "probe/icmp.h"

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

// One ping series: `count` echoes, one after another, to `address`.
PingResult Ping(const std::string& host, const std::string& address, Duration timeout,
                int64_t count);

// One echo exchange, shaped like Icmp (destination, ttl, identifier, timeout,
// sequence).
using EchoExchange = std::function<Result<IcmpResult>(const std::string&, int, int, Duration, int)>;

// Ping over a given exchange (tests drive the statistics with it).
PingResult PingWith(const EchoExchange& exchange, const std::string& host,
                    const std::string& address, Duration timeout, int64_t count);

}  // namespace reachmeter
