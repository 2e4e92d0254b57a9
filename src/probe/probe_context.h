#pragma once

// What the probes of one network namespace run on: its engine (echo
// exchanges, port tests and HTTP GETs on one loop), the resolver of target
// names, and the work pool that plans the probes and writes their results
// off the loop. Made inside the namespace it probes from, and handed to the
// families that probe there.

#include <memory>

#include "common/work_pool.h"
#include "probe/probe_engine.h"
#include "probe/resolver.h"

namespace reachmeter {

struct ProbeContext {
  std::shared_ptr<ProbeEngine> engine{};
  std::shared_ptr<Resolver> resolver{};
  std::shared_ptr<WorkPool> pool{};
};

}  // namespace reachmeter
