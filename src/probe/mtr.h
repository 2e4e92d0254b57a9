#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "probe/echo_transport.h"

namespace reachmeter {

struct IcmpHop {
  bool Success = false;
  std::string AddressFrom;
  std::string AddressTo;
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

// Probes of one trace in flight at most: with silent hops, probes wait out
// their time-outs side by side, and sequence numbers stay unique among those
// in flight.
inline constexpr int64_t kMtrMaxInFlight = 256;
// A probe waits for its router's ICMP budget (RouterBudget) at most until
// this long after its trace began (by default); one that its router could not
// answer by then is not sent, so that a trace behind a busy router still ends
// within a scrape.
inline constexpr Duration kMtrPacingHorizon = std::chrono::seconds(6);

// Starts a trace of `destination` hop by hop on `transport`: up to `count`
// probes per TTL from 1 to the destination's TTL (or `max_hops`), pass by
// pass, TTL by TTL. Probes towards routers are paced by their ICMP budget and
// not sent when the router could not answer them before `pacing_horizon` has
// passed since the trace began; traces that provably cross the same hop
// share its answers (see SharedKey in mtr.cc). Probes to the destination go
// unpaced once it has answered, and none goes past it. `snt` counts the
// probes whose outcome a hop counts. `done` runs once, on the transport's
// thread (at once when there is nothing to probe).
void RunMTR(EchoTransport& transport, const std::string& destination, Duration timeout,
              int64_t max_hops, int64_t count, std::function<void(MtrResult)> done,
              Duration pacing_horizon = kMtrPacingHorizon);

}  // namespace reachmeter
