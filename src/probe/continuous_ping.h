#pragma once

// Pings a set of addresses all the time: one echo per address every
// interval, the addresses spread evenly over it, so the network is watched
// between scrapes too. It counts what it sends and what is answered, keeps
// the answered round trips in a histogram and the echoes of a recent window
// in a ring, all of fixed size per address.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "probe/continuous_schedule.h"
#include "probe/ping.h"
#include "probe/echo_transport.h"
#include "probe/latency_histogram.h"

namespace reachmeter {

// One address of a target: what its series are labelled with.
struct ContinuousAddress {
  std::string name;  // the target's name
  std::string host;  // the target's host text
  std::string ip;    // the address pinged

  friend bool operator==(const ContinuousAddress&, const ContinuousAddress&) = default;
  friend auto operator<=>(const ContinuousAddress&, const ContinuousAddress&) = default;
};

class ContinuousPinger {
 public:
  // Every echo waits this long for its answer.
  static constexpr Duration kTimeout = std::chrono::seconds(3);
  // The window the series' gauges (loss, round trips) are computed over.
  static constexpr Duration kWindow = std::chrono::seconds(15);

  // What one address has seen, read at one moment.
  struct Reading {
    ContinuousAddress address;
    uint64_t sent = 0;      // echoes sent, ever
    uint64_t answered = 0;  // echoes answered by the address itself, ever
    LatencyHistogram round_trips;
    // Over the echoes sent in the last kWindow whose outcome is known; empty
    // before the first is.
    std::optional<PingResult> window;
    std::optional<Error> last_failure;  // why the latest lost echo was lost
  };

  // Runs on `transport`, whose thread makes every call below except Read
  // and the destructor.
  explicit ContinuousPinger(EchoTransport& transport);

  // Pings `addresses` (duplicates are pinged once) every `interval` from now
  // on. Addresses that stay keep their counts; the others are dropped. The
  // round goes on where it was, so a new plan sends no burst.
  void Plan(std::vector<ContinuousAddress> addresses, Duration interval);

  // The readings of the planned addresses, in plan order. Safe from any
  // thread; `now` is the transport's clock.
  std::vector<Reading> Read(EchoTransport::Clock::time_point now) const;

  // The echoes of the window whose outcome is known, per planned address in
  // plan order, oldest first: how long ago each was sent and its round trip
  // (none: lost). Safe from any thread.
  struct RecentEcho {
    Duration age{0};
    std::optional<Duration> round_trip;
  };
  std::vector<std::vector<RecentEcho>> RecentEchoes(EchoTransport::Clock::time_point now) const;

 private:
  struct State;

  void SendEcho(const ContinuousAddress& address, const std::shared_ptr<State>& state);

  EchoTransport& transport_;
  size_t ring_slots_ = 0;  // per address, for the planned interval
  int identifier_ = 0;
  int sequence_ = 0;
  // Last: its schedule must stop before the rest goes away.
  ContinuousProbes<ContinuousAddress, State> probes_;
};

}  // namespace reachmeter
