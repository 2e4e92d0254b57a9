/*
 * Turns callback-style probes into blocking calls. Each wrapper takes the engine of the calling
 * thread's network namespace, gives RunOn a function that starts the probe with a done callback,
 * and returns what that callback received. Engines are shared by later calls from the same
 * namespace.
 */
#include "support/probe_runs.h"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "probe/probe_engine.h"
#include "support/blocking.h"

namespace reachmeter::testing {

std::shared_ptr<ProbeEngine> EngineHere() {
  static std::mutex mu;
  // Never freed: engines outlive every test and static of the process.
  static auto* engines = new std::map<uint64_t, std::shared_ptr<ProbeEngine>>;
  struct stat st {};
  uint64_t ns = 0;
  // The namespace file's inode number is the map key. It is read through thread-self because a
  // thread in a lab node has joined another namespace than the rest of the process. When stat
  // fails the key stays 0.
  if (::stat("/proc/thread-self/ns/net", &st) == 0) ns = st.st_ino;
  std::lock_guard lock(mu);
  // A new key yields a null entry, filled on the next line; the lock spans both steps, so two
  // threads cannot make two engines for one namespace.
  auto& engine = (*engines)[ns];
  if (!engine) engine = std::make_shared<ProbeEngine>();
  return engine;
}

std::shared_ptr<WorkPool> PoolHere() {
  // Never freed, as the engines.
  static auto* pool = new std::shared_ptr<WorkPool>(std::make_shared<WorkPool>());
  return *pool;
}

Result<IcmpResult> EchoAndWait(const std::string& destination, int ttl, int identifier,
                               Duration timeout, int sequence) {
  EchoRequest request{destination, ttl, identifier, timeout, sequence};
  return RunOn<Result<IcmpResult>>(*EngineHere(), 
      [request](EchoTransport& transport, std::function<void(Result<IcmpResult>)> done) {
        transport.Send(request, std::move(done));
      });
}

PingResult PingAndWait(const std::string& host, const std::string& address, Duration timeout,
                       int64_t count) {
  auto outcome = RunOn<Result<PingResult>>(*EngineHere(), 
      [&](EchoTransport& transport, std::function<void(Result<PingResult>)> done) {
        Ping(transport, host, address, timeout, count, std::move(done));
      });
  // A failed run still reports the requested count, with an empty list of answers.
  return outcome ? *outcome : PingResultOf(host, address, count, {});
}

MtrResult TraceAndWait(const std::string& destination, Duration timeout, int64_t max_hops,
                       int64_t count) {
  return RunOn<MtrResult>(*EngineHere(), 
      [&](EchoTransport& transport, std::function<void(MtrResult)> done) {
        RunMTR(transport, destination, timeout, max_hops, count, std::move(done));
      });
}

Result<Duration> PortTestAndWait(const std::string& address, const std::string& port,
                                 const std::string& source_ip, Duration timeout) {
  // Port tests start from the engine itself rather than from the transport, so the lambda needs it
  // by name.
  auto engine = EngineHere();
  return RunOn<Result<Duration>>(*engine, 
      [&](EchoTransport&, std::function<void(Result<Duration>)> done) {
        engine->Ports().Start(PortTestRequest{address, port, source_ip, timeout}, std::move(done));
      });
}

Result<HttpAnswer> HttpGetAndWait(const std::string& url, const HttpGetOptions& options,
                                  Duration* elapsed) {
  // RunOn hands back one value while Get calls back with two, so they travel together.
  struct Outcome {
    Result<HttpAnswer> answer;
    Duration elapsed{0};
  };
  auto engine = EngineHere();
  auto outcome = RunOn<Outcome>(*engine, [&](EchoTransport&, std::function<void(Outcome)> done) {
    engine->Http().Get(url, options, [done](Result<HttpAnswer> r, Duration e) {
      done(Outcome{std::move(r), e});
    });
  });
  // Filled in for a failed request too.
  if (elapsed != nullptr) *elapsed = outcome.elapsed;
  return std::move(outcome.answer);
}

}  // namespace reachmeter::testing
