#pragma once

// Background probing: a list of keys, each probed once every interval, the
// keys spread evenly over it, round after round on a transport's thread, and
// what the probes saw kept per key in a state of the family's choosing.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "probe/echo_transport.h"

namespace reachmeter {

// The timing: calls fire(i) for i = 0 .. n-1 at even steps over each
// interval. Everything but the destructor runs on the transport's thread.
class ContinuousSchedule {
 public:
  using Fire = std::function<void(size_t index)>;

  ContinuousSchedule(EchoTransport& transport, Fire fire);
  // Safe from any thread: a timer still armed finds the schedule gone.
  ~ContinuousSchedule();
  ContinuousSchedule(const ContinuousSchedule&) = delete;
  ContinuousSchedule& operator=(const ContinuousSchedule&) = delete;

  // Fires `n` indexes every `interval` from now on (none when n is 0). With
  // the same interval the round goes on where it was: indexes whose turn in
  // it has passed wait for the next round, so a new plan sends no burst.
  void Plan(size_t n, Duration interval);

 private:
  struct Shared;
  void Tick();
  void Arm();
  // When `index` is due in the current round.
  EchoTransport::Clock::time_point Due(size_t index) const;

  EchoTransport& transport_;
  Fire fire_;
  std::shared_ptr<Shared> shared_;  // also held by the armed timer
  size_t n_ = 0;
  Duration interval_{0};
  EchoTransport::Clock::time_point round_start_{};
  size_t cursor_ = 0;  // the next index of the round
};

// Keys probed on a ContinuousSchedule, with a State each. `start(key, state)`
// begins one probe of the key on the transport's thread; the probe updates
// the state (which guards itself: scrapes read it from other threads) when
// it ends. A key that stays in a new plan keeps its state.
template <typename Key, typename State>
class ContinuousProbes {
 public:
  using Start = std::function<void(const Key&, const std::shared_ptr<State>&)>;

  ContinuousProbes(EchoTransport& transport, Start start)
      : start_(std::move(start)), schedule_(transport, [this](size_t i) { Fire(i); }) {}

  // On the transport's thread. Duplicate keys are probed once.
  void Plan(std::vector<Key> keys, Duration interval) {
    std::map<Key, std::shared_ptr<State>> old;
    for (auto& [key, state] : plan_) old.emplace(key, state);
    std::vector<std::pair<Key, std::shared_ptr<State>>> plan;
    std::set<Key> seen;
    for (auto& key : keys) {
      if (!seen.insert(key).second) continue;
      auto it = old.find(key);
      auto state = it != old.end() ? it->second : std::make_shared<State>();
      plan.emplace_back(std::move(key), std::move(state));
    }
    {
      std::lock_guard lock(mu_);
      plan_ = std::move(plan);
    }
    schedule_.Plan(plan_.size(), interval);
  }

  // The planned keys and their states, in plan order. Safe from any thread.
  std::vector<std::pair<Key, std::shared_ptr<State>>> States() const {
    std::lock_guard lock(mu_);
    return plan_;
  }

 private:
  void Fire(size_t i) { start_(plan_[i].first, plan_[i].second); }

  Start start_;
  // Written on the transport's thread only; mu_ guards it for States().
  mutable std::mutex mu_;
  std::vector<std::pair<Key, std::shared_ptr<State>>> plan_;
  // Last: its timer must stop before what it fires goes away.
  ContinuousSchedule schedule_;
};

}  // namespace reachmeter
