#pragma once

// Probes on request in flight: identical requests that overlap wait for one
// run, and none waits past its budget.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/duration.h"
#include "metrics/probe_module.h"
#include "probe/probe_engine.h"

namespace reachmeter {

class ProbeFlights {
 public:
  struct Flight;
  struct Joined {
    std::shared_ptr<Flight> flight;  // null: refused, the request is answered
    bool lead = false;               // a new flight: the caller starts its run
  };

  // Watches budgets with timers on `engine`'s loop, whose thread must run;
  // with none, a request waits for its run however long it takes.
  explicit ProbeFlights(std::shared_ptr<ProbeEngine> engine) : engine_(std::move(engine)) {}

  // Adds a request to the flight of `key`, a new one if none is in flight
  // (503 when kMaxProbesInFlight already are). Past `budget` from now, the
  // request is answered that the probe failed, on the engine's loop; the
  // run goes on.
  Joined Join(const std::string& key, ProbeModules::Done done, Duration budget);
  // Ends the flight: every request still waiting gets `answer`.
  void Finish(const std::string& key, const std::shared_ptr<Flight>& flight,
              const ProbeAnswer& answer);

 private:
  struct Waiter;
  // Answers `waiter` as failed once `deadline` has come, from a timer on the
  // engine's loop. The timer holds the waiter weakly: neither keeps the
  // other alive.
  void Watch(const std::shared_ptr<Waiter>& waiter, std::chrono::steady_clock::time_point deadline);
  // Forgets the timers of waiters answered otherwise.
  void Unwatch(std::vector<std::shared_ptr<Waiter>> waiters);

  std::shared_ptr<ProbeEngine> engine_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace reachmeter
