/*
 * Pings planned addresses continuously and keeps, for each, running totals and a ring of its
 * recent echoes. Plan sizes the ring and passes the addresses to the schedule, which calls
 * SendEcho; that claims a ring slot, sends, and lets the completion fill in the outcome. Read and
 * RecentEchoes go over the same rings, each state under its own mutex, and use only finished
 * echoes sent within the window.
 */
#include "probe/continuous_ping.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "probe/icmp_id.h"
#include "probe/ip_address.h"

namespace reachmeter {

namespace {

using TimePoint = EchoTransport::Clock::time_point;

// The ring holds the echoes of the window and those still in flight, at most
// this many per address (a very short interval shortens the window instead).
constexpr size_t kMaxRing = 4096;

struct Echo {
  // UINT64_MAX marks a slot that has not been used since the ring was last cleared.
  uint64_t number = UINT64_MAX;  // which echo of the address this slot holds
  TimePoint sent{};
  enum : int8_t { kPending, kAnswered, kLost } outcome = kPending;
  Duration round_trip{0};
};

}  // namespace

struct ContinuousPinger::State {
  // Written on the transport's thread, read by Read.
  mutable std::mutex mu;
  // Counted at sending, so the gap to `answered` includes echoes still in flight. It is also the
  // number of the next echo.
  uint64_t sent = 0;
  uint64_t answered = 0;
  LatencyHistogram round_trips;
  std::vector<Echo> ring;
  std::optional<Error> last_failure;
};

ContinuousPinger::ContinuousPinger(EchoTransport& transport)
    : transport_(transport),
      identifier_(ProcessIcmpID().Get()),
      probes_(transport, [this](const ContinuousAddress& address,
                                const std::shared_ptr<State>& state) { SendEcho(address, state); }) {}

void ContinuousPinger::Plan(std::vector<ContinuousAddress> addresses, Duration interval) {
  // Has to hold every echo sent within the window plus the timeout, with two spare slots. If those
  // came to 65 s, a 1 s interval would give 67 slots, and 10 ms would give 6502, cut to 4096. The
  // lower limit of one tick avoids a division by zero.
  ring_slots_ = std::min(
      kMaxRing, static_cast<size_t>((kWindow + kTimeout) / std::max(interval, Duration{1})) + 2);
  probes_.Plan(std::move(addresses), interval);
}

void ContinuousPinger::SendEcho(const ContinuousAddress& address,
                                const std::shared_ptr<State>& state) {
  if (sequence_ > 0xffff) {
    // A fresh identifier for each 65,536 echoes, so the pair never repeats
    // while an echo is in flight.
    identifier_ = ProcessIcmpID().Get();
    sequence_ = 0;
  }
  // The sequence is shared by all addresses, while `number` below counts the echoes of one
  // address.
  const int sequence = sequence_++;
  uint64_t number = 0;
  const TimePoint now = transport_.Now();
  {
    std::lock_guard lock(state->mu);
    // The window's ring follows the planned interval.
    if (state->ring.size() != ring_slots_) state->ring.assign(ring_slots_, Echo{});
    number = state->sent++;
    state->ring[number % state->ring.size()] = Echo{number, now, Echo::kPending, Duration{0}};
  }
  // Sent after the lock is released, because the completion takes the same mutex. The slot is
  // already claimed, so even an immediate answer finds it.
  transport_.Send(
      EchoRequest{address.ip, kPingTTL, identifier_, kTimeout, sequence},
      [state, number, ip = address.ip](Result<IcmpResult> r) {
        std::lock_guard lock(state->mu);
        Echo& echo = state->ring[number % state->ring.size()];
        // A later echo may have taken the slot, or a resize cleared it. With 67 slots, echo 72
        // replaces echo 5; a late answer to 5 still counts in the totals but must not touch 72's
        // outcome.
        const bool in_ring = echo.number == number;
        // Only the address itself answers for it.
        if (r && r->Matched == MatchKind::kEchoReply && IsEqualIP(ip, r->PeerAddr)) {
          ++state->answered;
          state->round_trips.Observe(r->Elapsed);
          if (in_ring) {
            echo.outcome = Echo::kAnswered;
            echo.round_trip = r->Elapsed;
          }
          return;
        }
        // Other kinds of reply mark the echo lost and leave the last failure's text as it was.
        if (!r) {
          state->last_failure = r.error();
        } else if (r->Matched == MatchKind::kTimeExceeded) {
          state->last_failure = Error(fmt::format("time exceeded from {}", r->PeerAddr));
        } else if (r->Matched == MatchKind::kEchoReply) {
          state->last_failure = Error(fmt::format("answer from {}, not {}", r->PeerAddr, ip));
        }
        if (in_ring) echo.outcome = Echo::kLost;
      });
}

std::vector<ContinuousPinger::Reading> ContinuousPinger::Read(TimePoint now) const {
  const auto plan = probes_.States();
  std::vector<Reading> out;
  out.reserve(plan.size());
  for (const auto& [address, state] : plan) {
    Reading r;
    r.address = address;
    std::vector<std::pair<uint64_t, Duration>> answered;  // (echo number, round trip)
    int64_t completed = 0;
    {
      std::lock_guard lock(state->mu);
      r.sent = state->sent;
      r.answered = state->answered;
      r.round_trips = state->round_trips;
      r.last_failure = state->last_failure;
      for (const Echo& echo : state->ring) {
        // Echoes in flight are skipped, or they would count as lost before their timeout.
        if (echo.number == UINT64_MAX || echo.outcome == Echo::kPending) continue;
        if (now - echo.sent > kWindow) continue;
        ++completed;
        if (echo.outcome == Echo::kAnswered) answered.emplace_back(echo.number, echo.round_trip);
      }
    }
    if (completed > 0) {
      // Slots are out of sending order once the ring wraps: after echoes 0 to 5, four slots hold
      // 4, 5, 2, 3.
      std::ranges::sort(answered);
      std::vector<Duration> times;
      times.reserve(answered.size());
      for (const auto& [number, rtt] : answered) times.push_back(rtt);
      r.window = PingResultOf(address.host, address.ip, completed, times);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The lists follow the order of the schedule's states, with an empty one for an address that has
// no finished echo in the window.
std::vector<std::vector<ContinuousPinger::RecentEcho>> ContinuousPinger::RecentEchoes(
    TimePoint now) const {
  const auto plan = probes_.States();
  std::vector<std::vector<RecentEcho>> out(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    std::vector<std::pair<uint64_t, RecentEcho>> echoes;
    {
      std::lock_guard lock(plan[i].second->mu);
      for (const Echo& echo : plan[i].second->ring) {
        if (echo.number == UINT64_MAX || echo.outcome == Echo::kPending) continue;
        if (now - echo.sent > kWindow) continue;
        RecentEcho e{now - echo.sent, std::nullopt};
        if (echo.outcome == Echo::kAnswered) e.round_trip = echo.round_trip;
        echoes.emplace_back(echo.number, e);
      }
    }
    // Sorting by echo number puts the oldest first; the number is then dropped.
    std::ranges::sort(echoes, {}, &std::pair<uint64_t, RecentEcho>::first);
    out[i].reserve(echoes.size());
    for (auto& [number, e] : echoes) out[i].push_back(e);
  }
  return out;
}

}  // namespace reachmeter
