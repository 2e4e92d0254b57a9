/*
 * Lets overlapping requests with the same key share one run. Join adds a waiter to the key's
 * flight and tells the caller whether to start the run; whoever opened the flight must later call
 * Finish with the same key and flight, which closes it and answers the waiters. With an engine, a
 * timer on its loop may answer a waiter first, and whichever comes second has no effect.
 */
#include "metrics/probe_flights.h"

#include <atomic>
#include <utility>

#include "metrics/probe_answer.h"

namespace reachmeter {

struct ProbeFlights::Waiter {
  ProbeModules::Done done;
  std::chrono::steady_clock::time_point start;
  std::atomic<bool> answered{false};
  // The timer that answers it once its budget has passed; for the engine's
  // thread only.
  EventLoop::TimerId timer = 0;
  void Answer(ProbeAnswer a) {
    // The timer and Finish may race from two threads; the exchange lets one of them through, so
    // done runs once.
    if (answered.exchange(true)) return;
    done(std::move(a));
  }
};

struct ProbeFlights::Flight {
  std::mutex mu;
  bool finished = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

ProbeFlights::Joined ProbeFlights::Join(const std::string& key, ProbeModules::Done done,
                                        Duration budget) {
  auto waiter = std::make_shared<Waiter>();
  waiter->done = std::move(done);
  waiter->start = std::chrono::steady_clock::now();
  Joined joined;
  {
    std::lock_guard lock(mu_);
    auto& slot = flights_[key];
    if (!slot) {
      // The new empty slot is counted already, so > still admits kMaxProbesInFlight flights.
      if (flights_.size() > kMaxProbesInFlight) {
        flights_.erase(key);
        waiter->Answer(ProbeAnswer{503, "too many probes in flight", nullptr});
        return joined;
      }
      slot = std::make_shared<Flight>();
      joined.lead = true;
    }
    joined.flight = slot;
    std::lock_guard flight_lock(slot->mu);
    slot->waiters.push_back(waiter);
  }
  if (engine_) Watch(waiter, waiter->start + budget);
  return joined;
}

void ProbeFlights::Finish(const std::string& key, const std::shared_ptr<Flight>& flight,
                          const ProbeAnswer& answer) {
  {
    std::lock_guard lock(mu_);
    // Join adds waiters under mu_, so once the key is gone no request can join this flight.
    flights_.erase(key);
  }
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(flight->mu);
    flight->finished = true;
    waiters = std::move(flight->waiters);
  }
  for (auto& w : waiters) w->Answer(answer);
  Unwatch(std::move(waiters));
}

void ProbeFlights::Watch(const std::shared_ptr<Waiter>& waiter,
                         std::chrono::steady_clock::time_point deadline) {
  // The task runs on the engine's own loop, so the engine is there for it.
  ProbeEngine* engine = engine_.get();
  engine->Post([engine, weak = std::weak_ptr(waiter), deadline] {
    auto w = weak.lock();
    // Finish may have come before this task; then no timer is needed.
    if (!w || w->answered) return;
    w->timer = engine->Loop().AddTimer(deadline, [weak] {
      if (auto due = weak.lock()) {
        due->Answer(AnswerOf({}, false, std::chrono::steady_clock::now() - due->start));
      }
    });
  });
}

void ProbeFlights::Unwatch(std::vector<std::shared_ptr<Waiter>> waiters) {
  if (!engine_ || waiters.empty()) return;
  // After the task that set each timer: the loop runs its tasks in turn.
  ProbeEngine* engine = engine_.get();
  engine->Post([engine, waiters = std::move(waiters)] {
    for (const auto& w : waiters) {
      // 0 means that no timer was set.
      if (w->timer != 0) engine->Loop().CancelTimer(w->timer);
    }
  });
}

}  // namespace reachmeter
