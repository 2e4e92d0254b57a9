#pragma once

// The stub resolver the families share, and target resolution.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace reachmeter {

class ProbeEngine;

// The results of a batch of lookups, in the order of its hosts.
using LookupDone = std::function<void(std::vector<Result<std::vector<std::string>>>)>;

// Resolves host names to IPv4 and IPv6 addresses with c-ares, from the system
// resolver configuration (/etc/resolv.conf) and hosts file (/etc/hosts), on
// the probing engine's loop. Each lookup is bounded by its own time-out,
// which also bounds any connection to a name server (c-ares sockets are
// non-blocking). Thread-safe; nothing waits for a lookup.
class Resolver {
 public:
  struct Options {
    // Resolver configuration to read instead of /etc/resolv.conf (tests).
    // Its "nameserver" lines may carry a port: "127.0.0.1:5353", "[::1]:5353".
    std::string resolv_conf_path;
  };

  // Looks up on `engine`'s loop.
  static std::shared_ptr<Resolver> New(std::shared_ptr<ProbeEngine> engine, Options options = {});
  virtual ~Resolver() = default;

  // Looks up every host of `hosts`, each within `timeout`, side by side,
  // without waiting: `done` runs once, on the resolver's loop thread or
  // before this returns, with the results in the order of `hosts`. A host's
  // result is all its addresses (A and AAAA), in the resolver's order, as
  // canonical text; a literal address yields itself without a query. A
  // lookup fails when nothing answers within `timeout`.
  virtual void LookupManyThen(const std::vector<std::string>& hosts, Duration timeout,
                              LookupDone done) = 0;
};

// Resolves `hosts`, each within `timeout`, without waiting: `done` runs as
// LookupManyThen's does, with every address of each host, canonical text, no
// zone, in the order of `hosts`. A host that failed fails with "resolving
// target: <resolver error>".
void DestAddrsManyThen(const std::vector<std::string>& hosts, Resolver& resolver,
                       Duration timeout, LookupDone done);

}  // namespace reachmeter
