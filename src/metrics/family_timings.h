#pragma once

// How long the families wait for names and how long they reuse results.

#include <chrono>

#include "common/duration.h"

namespace reachmeter {

// A ping scrape resolves within the time one echo may take (3 s): it is the
// family that dashboards read most often and the one expected to answer
// quickly. Port tests and traces wait longer for their answers anyway, so
// their lookups get as long as the resolver gives a name server to accept a
// connection (5 s). The /probe endpoint resolves its one target with the
// longer time-out, bounded by the scrape's own budget.
inline constexpr Duration kPingResolveTimeout = std::chrono::seconds(3);
inline constexpr Duration kResolveTimeout = std::chrono::seconds(5);

// A result younger than its window is published again instead of probing:
// an address is pinged at most every 15 s and traced at most every 30 s,
// however often it is scraped. A trace sends many more probes than a ping
// series, hence the longer window.
inline constexpr Duration kPingCacheWindow = std::chrono::seconds(15);
inline constexpr Duration kTraceCacheWindow = std::chrono::seconds(30);

}  // namespace reachmeter
