#pragma once

// What the probes of one network namespace run on: its engine (echo
// exchanges, port tests and HTTP GETs on one loop) and the resolver of
// target names. Made inside the namespace it probes from, and handed to the
// families that probe there.

#include <memory>

#include "probe/probe_engine.h"
#include "probe/resolver.h"

namespace reachmeter {

struct ProbeContext {
  std::shared_ptr<ProbeEngine> engine{};
  std::shared_ptr<Resolver> resolver{};
};

}  // namespace reachmeter
