#pragma once

// One ICMP echo exchange, run by the probing engine.

#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "probe/icmp_codec.h"

namespace reachmeter {

struct IcmpResult {
  bool Success = false;
  std::string PeerAddr;
  // The round trip: the kernel's receive stamp of the answer minus the
  // transmit stamp of the request.
  Duration Elapsed{0};
};

// Sends one echo request to `destination` (an IP literal) with the given TTL,
// identifier and sequence number, and waits up to `timeout` after the send for
// its echo reply or a time exceeded report quoting it. Non-IPv4 destinations
// return at once with Success false and no error. Blocks the calling thread;
// the exchange runs on the engine of the thread's network namespace.
Result<IcmpResult> Icmp(const std::string& destination, int ttl, int identifier, Duration timeout,
                        int sequence);

}  // namespace reachmeter
