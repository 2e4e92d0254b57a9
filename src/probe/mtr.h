#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "probe/icmp.h"

namespace reachmeter {

struct IcmpHop {
  bool Success = false;
  std::string AddressFrom;
  std::string AddressTo;
  int64_t N = 0;
  int64_t TTL = 0;
  int64_t Snt = 0;
  int64_t SntFail = 0;
  Duration LastTime{0};
  Duration SumTime{0};
  Duration AvgTime{0};
  Duration BestTime{0};
  Duration WorstTime{0};
  Duration SquaredDeviationTime{0};
  Duration UncorrectedSDTime{0};
  Duration CorrectedSDTime{0};
  Duration RangeTime{0};
  double Loss = 0;
};

struct IcmpSummary {
  std::string AddressFrom;
  std::string AddressTo;
  int64_t Snt = 0;
  int64_t SntFail = 0;
  Duration SntTime{0};
};

struct MtrResult {
  std::string DestAddr;
  std::vector<IcmpHop> Hops;
  std::map<std::string, std::shared_ptr<const IcmpSummary>> HopSummaryMap;
};

// One echo exchange, shaped like Icmp: destination, ttl, identifier, timeout,
// sequence. Called from several threads at once.
using IcmpExchange = std::function<Result<IcmpResult>(const std::string&, int, int, Duration, int)>;

// Traces the path to `destination` hop by hop: `count` probes per TTL from 1 to
// `max_hops`, up to 20 in flight, each one exchange of Icmp.
MtrResult RunMTR(const std::string& destination, Duration timeout, int64_t max_hops, int64_t count);

// The same run over another exchange (tests use a fake network).
MtrResult RunMTR(const std::string& destination, Duration timeout, int64_t max_hops, int64_t count,
                 const IcmpExchange& exchange);

}  // namespace reachmeter
