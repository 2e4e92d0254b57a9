#pragma once

// Name lookups with c-ares on an event loop.

#include <functional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "probe/event_loop.h"
#include "probe/resolver.h"

namespace reachmeter {

// A batch of lookups (Resolver::LookupManyThen) on an event loop, for the
// loop's thread only: the channel's
// sockets and time-outs are the loop's. `done` runs later on the loop's
// thread with the results in the order of `hosts`.
void LookupOnLoop(EventLoop& loop, const Resolver::Options& options,
                  std::vector<std::string> hosts, Duration timeout, LookupDone done);

}  // namespace reachmeter
