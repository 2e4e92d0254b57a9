#pragma once

// One ICMP echo exchange, run by the probing engine.

#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "probe/echo_transport.h"

namespace reachmeter {

// Sends one echo request to `destination` (an IP literal) with the given TTL,
// identifier and sequence number, and waits up to `timeout` after the send for
// its echo reply or a time exceeded report quoting it. Blocks the calling thread;
// the exchange runs on the engine of the thread's network namespace.
Result<IcmpResult> Icmp(const std::string& destination, int ttl, int identifier, Duration timeout,
                        int sequence);

}  // namespace reachmeter
