#pragma once

// What the ping and MTR runners send echoes through: a clock, timers and
// echo exchanges. The probing engine is one; tests have a fake on a virtual
// clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "probe/icmp_codec.h"
#include "probe/router_budget.h"

namespace reachmeter {

struct EchoRequest {
  std::string destination;  // an IP literal
  int ttl = 64;
  int identifier = 0;  // 0..65535
  Duration timeout{0};
  int sequence = 0;  // 0..65535
  // Goes out ahead of the requests that wait for the send rate. For an echo
  // whose series is waiting out silence: its time in the queue adds to the
  // whole series, and answered series fill the queue many times over.
  bool urgent = false;
  // Optional: runs on the transport's thread once the request has left,
  // which may be well after Send when it waited for the send rate. Never
  // runs for a request that could not be sent.
  std::function<void()> sent{};
};

// What answered an echo request: the destination's echo reply, or a time
// exceeded report from a router on the way.
using MatchKind = icmp_codec::MatchKind;

// The answer to one echo request.
struct IcmpResult {
  MatchKind Matched = MatchKind::kNone;
  // Who sent the answer, as canonical text.
  std::string PeerAddr;
  // The round trip: the kernel's receive stamp of the answer minus the
  // transmit stamp of the request.
  Duration Elapsed{0};
};

// The outcome of one exchange: its answer, or why there is none (no answer
// within the time-out, counted from the send; nothing could be sent).
using EchoDone = std::function<void(Result<IcmpResult>)>;

// Every call and every callback happens on the transport's one thread, so
// runners keep their state without locks.
class EchoTransport {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;

  virtual ~EchoTransport() = default;
  virtual Clock::time_point Now() = 0;
  virtual TimerId After(Duration delay, std::function<void()> task) = 0;
  virtual void Cancel(TimerId timer) = 0;
  // Sends one echo request to an IPv4 or IPv6 destination. `done` runs
  // later, never inside Send.
  virtual void Send(EchoRequest request, EchoDone done) = 0;
  // The ICMP error budget of the routers that traces cross.
  virtual RouterBudget& Routers() = 0;
  // The local address that probes to `destination` leave from, as routing
  // chooses it now (empty when unknown).
  virtual std::string SourceFor(const std::string& destination) = 0;
};

}  // namespace reachmeter
