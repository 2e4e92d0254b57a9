#include "probe/continuous_ping.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "probe/icmp_id.h"
#include "probe/resolver.h"

namespace reachmeter {

namespace {

using TimePoint = EchoTransport::Clock::time_point;

// The ring holds the echoes of the window and those still in flight, at most
// this many per address (a very short interval shortens the window instead).
constexpr size_t kMaxRing = 4096;

struct Echo {
  uint64_t number = UINT64_MAX;  // which echo of the address this slot holds
  TimePoint sent{};
  enum : int8_t { kPending, kAnswered, kLost } outcome = kPending;
  Duration round_trip{0};
};

}  // namespace

struct ContinuousPinger::State {
  explicit State(ContinuousAddress a) : address(std::move(a)) {}

  const ContinuousAddress address;
  // Everything below is written on the transport's thread and read by Read.
  mutable std::mutex mu;
  uint64_t sent = 0;
  uint64_t answered = 0;
  RoundTripHistogram round_trips;
  std::vector<Echo> ring;
  std::optional<Error> last_failure;

  void Resize(size_t slots) {
    std::lock_guard lock(mu);
    if (ring.size() != slots) ring.assign(slots, Echo{});
  }
};

struct ContinuousPinger::Schedule {
  std::mutex mu;  // held by a tick; the pinger's destructor takes it too
  ContinuousPinger* owner = nullptr;
  EchoTransport::TimerId timer = 0;
  Duration interval{0};
  TimePoint round_start{};
  size_t cursor = 0;  // the next address of the round to ping
  int identifier = 0;
  int sequence = 0;
};

ContinuousPinger::ContinuousPinger(EchoTransport& transport)
    : transport_(transport), schedule_(std::make_shared<Schedule>()) {
  schedule_->owner = this;
  schedule_->identifier = ProcessIcmpID().Get();
}

ContinuousPinger::~ContinuousPinger() {
  // A timer still armed finds no owner and ends the schedule.
  std::lock_guard lock(schedule_->mu);
  schedule_->owner = nullptr;
}

void ContinuousPinger::Plan(std::vector<ContinuousAddress> addresses, Duration interval) {
  std::lock_guard sched_lock(schedule_->mu);
  Schedule& s = *schedule_;
  std::map<ContinuousAddress, std::shared_ptr<State>> old;
  {
    std::lock_guard lock(plan_mu_);
    for (auto& state : plan_) old.emplace(state->address, state);
  }
  const size_t slots = std::min(
      kMaxRing, static_cast<size_t>((kWindow + kTimeout) / std::max(interval, Duration{1})) + 2);
  std::vector<std::shared_ptr<State>> plan;
  std::set<ContinuousAddress> seen;
  for (auto& a : addresses) {
    if (!seen.insert(a).second) continue;
    auto it = old.find(a);
    auto state = it != old.end() ? it->second : std::make_shared<State>(std::move(a));
    state->Resize(slots);
    plan.push_back(std::move(state));
  }
  {
    std::lock_guard lock(plan_mu_);
    plan_ = std::move(plan);
  }

  const TimePoint now = transport_.Now();
  if (s.interval != interval || s.round_start == TimePoint{}) {
    s.interval = interval;
    s.round_start = now;
  }
  // Go on from the first address whose turn in this round is still to
  // come: the others wait for the next round, so nothing goes out at once
  // that the old plan would not have sent.
  const size_t n = plan_.size();
  s.cursor = 0;
  while (s.cursor < n && s.round_start + s.interval * s.cursor / n < now) ++s.cursor;
  if (s.timer != 0) {
    transport_.Cancel(s.timer);
    s.timer = 0;
  }
  if (n > 0) Arm();
}

void ContinuousPinger::Arm() {
  Schedule& s = *schedule_;
  const size_t n = plan_.size();
  if (s.cursor >= n) {
    s.cursor = 0;
    s.round_start += s.interval;
  }
  const TimePoint due = s.round_start + s.interval * s.cursor / n;
  const Duration delay = std::max(Duration{0}, due - transport_.Now());
  s.timer = transport_.After(delay, [schedule = schedule_] {
    std::lock_guard lock(schedule->mu);
    schedule->timer = 0;
    if (schedule->owner != nullptr) schedule->owner->Tick();
  });
}

void ContinuousPinger::Tick() {
  Schedule& s = *schedule_;
  const size_t n = plan_.size();
  if (n == 0) return;
  const TimePoint now = transport_.Now();
  // A loop that fell a whole round behind (a stalled thread) starts a new
  // round now rather than catching up in a burst.
  if (now - s.round_start > 2 * s.interval) {
    s.round_start = now;
    s.cursor = 0;
  }
  while (true) {
    if (s.cursor >= n) {
      s.cursor = 0;
      s.round_start += s.interval;
    }
    if (s.round_start + s.interval * s.cursor / n > now) break;
    SendEcho(plan_[s.cursor]);
    ++s.cursor;
  }
  Arm();
}

void ContinuousPinger::SendEcho(const std::shared_ptr<State>& state) {
  Schedule& s = *schedule_;
  if (s.sequence > 0xffff) {
    // A fresh identifier for each 65,536 echoes, so the pair never repeats
    // while an echo is in flight.
    s.identifier = ProcessIcmpID().Get();
    s.sequence = 0;
  }
  const int sequence = s.sequence++;
  uint64_t number = 0;
  const TimePoint now = transport_.Now();
  {
    std::lock_guard lock(state->mu);
    number = state->sent++;
    state->ring[number % state->ring.size()] = Echo{number, now, Echo::kPending, Duration{0}};
  }
  transport_.Send(
      EchoRequest{state->address.ip, kPingTTL, s.identifier, kTimeout, sequence},
      [state, number](Result<IcmpResult> r) {
        std::lock_guard lock(state->mu);
        Echo& echo = state->ring[number % state->ring.size()];
        const bool in_ring = echo.number == number;
        // Only the address itself answers for it.
        if (r && r->Success && IsEqualIP(state->address.ip, r->PeerAddr)) {
          ++state->answered;
          state->round_trips.Observe(r->Elapsed);
          if (in_ring) {
            echo.outcome = Echo::kAnswered;
            echo.round_trip = r->Elapsed;
          }
          return;
        }
        if (!r) {
          state->last_failure = r.error();
        } else if (!r->Success) {
          state->last_failure = Error(fmt::format("time exceeded from {}", r->PeerAddr));
        } else {
          state->last_failure =
              Error(fmt::format("answer from {}, not {}", r->PeerAddr, state->address.ip));
        }
        if (in_ring) echo.outcome = Echo::kLost;
      });
}

std::vector<ContinuousPinger::Reading> ContinuousPinger::Read(TimePoint now) const {
  std::vector<std::shared_ptr<State>> plan;
  {
    std::lock_guard lock(plan_mu_);
    plan = plan_;
  }
  std::vector<Reading> out;
  out.reserve(plan.size());
  for (const auto& state : plan) {
    Reading r;
    r.address = state->address;
    std::vector<std::pair<uint64_t, Duration>> answered;  // (echo number, round trip)
    int64_t completed = 0;
    {
      std::lock_guard lock(state->mu);
      r.sent = state->sent;
      r.answered = state->answered;
      r.round_trips = state->round_trips;
      r.last_failure = state->last_failure;
      for (const Echo& echo : state->ring) {
        if (echo.number == UINT64_MAX || echo.outcome == Echo::kPending) continue;
        if (now - echo.sent > kWindow) continue;
        ++completed;
        if (echo.outcome == Echo::kAnswered) answered.emplace_back(echo.number, echo.round_trip);
      }
    }
    if (completed > 0) {
      std::ranges::sort(answered);
      std::vector<Duration> times;
      times.reserve(answered.size());
      for (const auto& [number, rtt] : answered) times.push_back(rtt);
      r.window = PingResultOf(state->address.host, state->address.ip, completed, times);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace reachmeter
