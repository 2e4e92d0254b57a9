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
// non-blocking). Thread-safe; not for the engine's own thread.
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

  // All addresses of `host` (A and AAAA), in the resolver's order, as
  // canonical text. A literal address yields itself without a query. Fails
  // when nothing answers within `timeout`.
  virtual Result<std::vector<std::string>> LookupIP(const std::string& host, Duration timeout) = 0;

  // LookupIP for many hosts at once, each within `timeout`, results in the
  // order of `hosts`. Literal addresses are answered at once; names are
  // looked up side by side.
  virtual std::vector<Result<std::vector<std::string>>> LookupMany(
      const std::vector<std::string>& hosts, Duration timeout) = 0;

  // LookupMany without waiting: `done` runs once, on the resolver's loop
  // thread or before this returns. By default it answers from LookupMany.
  virtual void LookupManyThen(const std::vector<std::string>& hosts, Duration timeout,
                              LookupDone done) {
    done(LookupMany(hosts, timeout));
  }
};

// Resolves `host` within `timeout`: every address, canonical text, no zone.
// Fails with "resolving target: <resolver error>".
Result<std::vector<std::string>> DestAddrs(const std::string& host, Resolver& resolver,
                                           Duration timeout);

// DestAddrs for many hosts at once, in the order of `hosts`.
std::vector<Result<std::vector<std::string>>> DestAddrsMany(const std::vector<std::string>& hosts,
                                                            Resolver& resolver, Duration timeout);
// The same without waiting: `done` runs as LookupManyThen's does.
void DestAddrsManyThen(const std::vector<std::string>& hosts, Resolver& resolver,
                       Duration timeout, LookupDone done);

}  // namespace reachmeter
