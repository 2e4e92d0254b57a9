#pragma once

// One probe at a time on the probing engine of the calling thread's network
// namespace, waited for: what tests and benchmarks want, where the service
// starts every probe of a scrape at once and is called back.
//
//   PingResult r = PingAndWait("target", "127.0.0.1", 1s, 3);
//   MtrResult t = TraceAndWait("10.0.3.2", 1s, 30, 10);
//
// Never call these on the engine's own thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/duration.h"
#include "common/error.h"
#include "common/work_pool.h"
#include "probe/echo_transport.h"
#include "probe/http_get.h"
#include "probe/mtr.h"
#include "probe/ping.h"
#include "probe/probe_context.h"
#include "probe/resolver.h"
#include "probe/tcp.h"
#include "support/blocking.h"

namespace reachmeter::testing {

// The engine of the calling thread's network namespace, made on first use
// and kept for the life of the test process (tests probe from several).
std::shared_ptr<ProbeEngine> EngineHere();

// The work pool of the test process, made on first use and kept for its life.
std::shared_ptr<WorkPool> PoolHere();

// What the families probe with in the calling thread's network namespace:
// its engine, a resolver reading `options`, and the test process's pool.
inline ProbeContext ContextHere(Resolver::Options options = {}) {
  auto engine = EngineHere();
  return ProbeContext{engine, Resolver::New(engine, std::move(options)), PoolHere()};
}

// One echo request to `destination` (an IP literal) with the given TTL,
// identifier and sequence number, waited up to `timeout` after the send for its
// echo reply or a time exceeded report quoting it.
Result<IcmpResult> EchoAndWait(const std::string& destination, int ttl, int identifier,
                               Duration timeout, int sequence);

// One ping series; its statistics whatever the outcome (those of a series
// that nothing answered when it failed).
PingResult PingAndWait(const std::string& host, const std::string& address, Duration timeout,
                       int64_t count);

// One trace of `destination`.
MtrResult TraceAndWait(const std::string& destination, Duration timeout, int64_t max_hops,
                       int64_t count);

// One port test.
Result<Duration> PortTestAndWait(const std::string& address, const std::string& port,
                                 const std::string& source_ip, Duration timeout = kPortTestTimeout);

// One GET; `elapsed` (when given) gets the time it took.
Result<HttpAnswer> HttpGetAndWait(const std::string& url, const HttpGetOptions& options = {},
                                  Duration* elapsed = nullptr);

}  // namespace reachmeter::testing
