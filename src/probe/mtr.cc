#include "probe/mtr.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "probe/icmp_id.h"
#include "probe/ip_address.h"
#include "probe/stats.h"

namespace reachmeter {

namespace {

// The IPv4 TTL field is one byte: deeper hops cannot be probed at all.
constexpr int64_t kMaxSettableTTL = 255;
// Echo sequence numbers are 16 bits; long runs wrap around.
constexpr uint64_t kSequenceSpace = 65536;
// TTLs of the first pass in flight at once.
constexpr int64_t kFirstPassWindow = 8;

// What the probes of one TTL found so far.
struct MtrReturn {
  bool success = false;
  int64_t ttl = 0;
  std::string host = "unknown";
  int64_t succSum = 0;
  int64_t sent = 0;  // probes sent with this TTL
  Duration lastTime{0};
  std::vector<Duration> allTime;
  Duration sumTime{0};
  Duration bestTime{0};
  Duration avgTime{0};
  Duration worstTime{0};
};

void Record(MtrReturn& s, Duration d, const std::string& peer) {
  s.host = peer;
  s.lastTime = d;
  s.allTime.push_back(d);
  s.succSum += 1;
  if (s.worstTime == Duration(0) || d > s.worstTime) s.worstTime = d;
  if (s.bestTime == Duration(0) || d < s.bestTime) s.bestTime = d;
  s.sumTime += d;
  // Mean at microsecond grain, truncated at each step.
  s.avgTime = Duration((s.sumTime.count() / 1000) / s.succSum * 1000);
  s.success = true;
}

IcmpHop MakeHop(const MtrReturn& s, const std::string& from) {
  const int64_t count = s.sent;
  IcmpHop hop;
  hop.Success = s.success;
  hop.AddressFrom = from;
  hop.AddressTo = s.host;
  hop.TTL = s.ttl;
  hop.Snt = count;
  hop.SntFail = count - s.succSum;
  hop.LastTime = s.lastTime;
  hop.SumTime = s.sumTime;
  hop.AvgTime = s.avgTime;
  hop.BestTime = s.bestTime;
  hop.WorstTime = s.worstTime;
  hop.SquaredDeviationTime = DurationFromDouble(TimeSquaredDeviation(s.allTime));
  hop.UncorrectedSDTime = DurationFromDouble(TimeUncorrectedDeviation(s.allTime));
  hop.CorrectedSDTime = DurationFromDouble(TimeCorrectedDeviation(s.allTime));
  hop.RangeTime = TimeRange(s.allTime);
  // Nothing sent, nothing lost.
  hop.Loss = count == 0 ? 0.0
                        : static_cast<double>(count - s.succSum) / static_cast<double>(count);
  return hop;
}

// One trace in flight. Lives as long as a callback or timer refers to it;
// touched only on the transport's thread.
struct Trace {
  EchoTransport& transport;
  std::string destination;
  Duration timeout;
  int64_t max_hops;
  int64_t count;
  uint64_t total;  // max_hops * count probes
  int identifier;
  uint64_t serial;  // names the trace in the routers' queues
  bool paced;       // only addresses are probed at all
  std::string source;  // the local address the probes leave from
  EchoTransport::Clock::time_point started;
  Duration pacing_horizon;
  std::function<void(MtrResult)> done;

  // Probes are numbered pass by pass, TTL by TTL, and sent in that order;
  // nothing is queued in advance, so memory stays the same however many
  // probes the run makes.
  uint64_t next_task = 0;
  uint64_t sequence = 0;
  int64_t in_flight = 0;
  EchoTransport::TimerId wait_timer = 0;
  RouterBudget::BucketRef waiting_for{};  // the router budget the trace queues for
  bool finished = false;

  struct Slot {
    std::optional<MtrReturn> stats;
    std::string router;  // the router this TTL reached, once known
    int64_t in_flight = 0;  // own probes on their way, not shared
    RouterBudget::SharedHopRef shared{};  // the hop, once provably shared
    size_t taken = 0;                     // its samples seen so far
  };
  std::vector<Slot> table{};  // indexed by TTL; slot 0 unused

  // The slot of a TTL; a TTL outside the table is a bug and throws.
  Slot& At(int64_t ttl) { return table.at(static_cast<size_t>(ttl)); }
  const Slot& At(int64_t ttl) const { return table.at(static_cast<size_t>(ttl)); }
  int64_t destination_ttl = 0;  // the first TTL the destination answered at
  int64_t first_pass_left = 0;  // probes of the first pass in flight
};

void Pump(const std::shared_ptr<Trace>& t);

MtrReturn& Stats(Trace& t, int64_t ttl) {
  auto& stats = t.At(ttl).stats;
  if (!stats) {
    stats.emplace();
    stats->ttl = ttl;
  }
  return *stats;
}

MtrResult Assemble(const Trace& t) {
  MtrResult result;
  result.DestAddr = t.destination;
  for (int64_t ttl = 1; ttl <= t.max_hops; ++ttl) {
    if (!t.At(ttl).stats) break;
    const MtrReturn& s = *t.At(ttl).stats;
    const std::string& from = ttl == 1 ? s.host : t.At(ttl - 1).stats->host;
    IcmpHop hop = MakeHop(s, from);
    if (hop.Success) {
      result.HopSummaryMap[fmt::format("{}_{}", hop.TTL, hop.AddressTo)] =
          std::make_shared<const IcmpSummary>(IcmpSummary{
              .AddressFrom = hop.AddressFrom,
              .AddressTo = hop.AddressTo,
              .Snt = hop.Snt,
              .SntFail = hop.SntFail,
              .SntTime = hop.SumTime,
          });
    }
    const bool at_destination = IsEqualIP(hop.AddressTo, t.destination);
    result.Hops.push_back(std::move(hop));
    if (at_destination) break;
  }
  return result;
}

// Leaves the queue of the budget the trace waited for, unless it is `keep`.
void StopWaiting(Trace& t, const RouterBudget::BucketRef& keep = nullptr) {
  if (!t.waiting_for || t.waiting_for == keep) return;
  RouterBudget::Leave(*t.waiting_for, t.serial);
  t.waiting_for = nullptr;
}

// Takes the shared hop's samples this trace has not seen, up to its count.
void TakeShared(Trace& t, int64_t ttl) {
  Trace::Slot& slot = t.At(ttl);
  if (!slot.shared || t.finished) return;
  MtrReturn& s = Stats(t, ttl);
  const auto& samples = slot.shared->samples;
  for (; slot.taken < samples.size() && s.sent < t.count; ++slot.taken) {
    ++s.sent;
    if (samples[slot.taken].answered) Record(s, samples[slot.taken].elapsed, slot.shared->router);
  }
}

// Probes of this TTL that the trace has, or will have when those on their
// way are back.
int64_t Expected(const Trace& t, int64_t ttl) {
  const Trace::Slot& slot = t.At(ttl);
  int64_t n = (slot.stats ? slot.stats->sent : 0) + slot.in_flight;
  if (slot.shared) n += slot.shared->in_flight;
  return n;
}

void FinishIfDone(const std::shared_ptr<Trace>& tp) {
  Trace& t = *tp;
  if (t.finished || t.next_task < t.total || t.in_flight > 0) return;
  // Answers on their way to a shared hop are the trace's too, and so are
  // those other traces get from its router until the trace must end.
  // A probe in flight is back within its time-out; the wake-up of a shared
  // hop brings the trace back sooner.
  const auto now = t.transport.Now();
  const auto horizon = t.started + t.pacing_horizon;
  EchoTransport::Clock::time_point until = now;
  for (int64_t ttl = 1; ttl <= t.max_hops; ++ttl) {
    const Trace::Slot& slot = t.At(ttl);
    if (!slot.shared || !slot.stats || slot.stats->sent >= t.count) continue;
    until = std::max(until, horizon);
    if (slot.shared->in_flight > 0 && now < horizon + t.timeout) {
      until = std::max(until, now + t.timeout);
    }
  }
  if (until > now) {
    if (t.wait_timer == 0) {
      t.wait_timer = t.transport.After(until - now, [tp] {
        tp->wait_timer = 0;
        Pump(tp);
      });
    }
    return;
  }
  t.finished = true;
  StopWaiting(t);
  auto done = std::move(t.done);
  done(Assemble(t));
}

// Whether the hop at `ttl` is provably the one other traces with the same
// key cross: the same router answered this trace there, every earlier hop
// answered it from a known address, and the probes leave from the same
// source. Two such traces reach the router by the same routers in the same
// order, so its answers to either tell the same about both.
std::optional<std::string> SharedKey(const Trace& t, int64_t ttl) {
  std::string key = fmt::format("{}|{}", t.source, ttl);
  for (int64_t hop = 1; hop <= ttl; ++hop) {
    if (t.At(hop).router.empty()) return std::nullopt;
    key += '|';
    key += t.At(hop).router;
  }
  return key;
}

void JoinShared(const std::shared_ptr<Trace>& t, int64_t ttl) {
  Trace::Slot& slot = t->At(ttl);
  auto key = SharedKey(*t, ttl);
  if (!key) return;
  slot.shared = t->transport.Routers().Share(*key, slot.router);
  slot.taken = 0;
  TakeShared(*t, ttl);
  // The answer that proved the hop is the others' to share as well.
  slot.shared->samples.push_back({true, slot.stats->lastTime});
  slot.taken = slot.shared->samples.size();
  const auto members = slot.shared->members;
  for (const auto& wake : members) wake();
  slot.shared->members.push_back([w = std::weak_ptr<Trace>(t), ttl] {
    auto member = w.lock();
    if (!member || member->finished) return;
    TakeShared(*member, ttl);
    Pump(member);
  });
}

void OnProbe(const std::shared_ptr<Trace>& t, int64_t ttl, bool first_pass,
             const RouterBudget::BucketRef& bucket, const RouterBudget::SharedHopRef& shared,
             const Result<IcmpResult>& r) {
  --t->in_flight;
  if (first_pass) --t->first_pass_left;
  Trace::Slot& slot = t->At(ttl);
  // An echo reply or a router's time exceeded report.
  const bool answered = r && r->Matched != MatchKind::kNone;
  if (bucket) --bucket->pending;
  if (answered && bucket && IsEqualIP(r->PeerAddr, t->destination)) {
    // An echo reply: no router spent a report on it.
    RouterBudget::Refund(*bucket);
  } else if (answered && bucket) {
    t->transport.Routers().Answered(bucket, r->PeerAddr, t->transport.Now());
  } else if (!answered && bucket) {
    RouterBudget::Lost(*bucket);
  }
  if (shared && (!answered || r->PeerAddr == shared->router)) {
    // A sample of the shared hop: every member takes it.
    --shared->in_flight;
    shared->samples.push_back({answered, answered ? r->Elapsed : Duration(0)});
    const auto members = shared->members;
    for (const auto& wake : members) wake();
  } else {
    if (!shared) --slot.in_flight;
    MtrReturn& s = Stats(*t, ttl);
    ++s.sent;
    if (answered) {
      Record(s, r->Elapsed, r->PeerAddr);
      if (IsEqualIP(r->PeerAddr, t->destination)) {
        // Echo replies are not rate-limited: from here on the trace runs free.
        if (t->destination_ttl == 0 || ttl < t->destination_ttl) t->destination_ttl = ttl;
      } else if (bucket && slot.router.empty()) {
        slot.router = r->PeerAddr;
        JoinShared(t, ttl);
      }
    }
    if (shared) {
      // Answered by another router than the shared hop's (the path moved):
      // this trace's own; the members waiting for it wait no more.
      --shared->in_flight;
      const auto members = shared->members;
      for (const auto& wake : members) wake();
    }
  }
  // What was learned may let a waiting probe go now.
  Pump(t);
}

void Pump(const std::shared_ptr<Trace>& t) {
  if (t->finished) return;
  // Whatever the trace waited for is looked at again now.
  if (t->wait_timer != 0) {
    t->transport.Cancel(t->wait_timer);
    t->wait_timer = 0;
  }
  RouterBudget& routers = t->transport.Routers();
  while (t->next_task < t->total && t->in_flight < kMtrMaxInFlight) {
    const auto max_hops = static_cast<uint64_t>(t->max_hops);
    const int64_t ttl = static_cast<int64_t>(t->next_task % max_hops) + 1;
    Trace::Slot& slot = t->At(ttl);
    Stats(*t, ttl);
    // Counts as lost: such a probe cannot be sent. The rest of the pass is
    // deeper still, so it is skipped in one step (its sequence numbers too).
    if (ttl > kMaxSettableTTL) {
      for (int64_t deeper = ttl; deeper <= t->max_hops; ++deeper) ++Stats(*t, deeper).sent;
      const uint64_t rest = max_hops - static_cast<uint64_t>(ttl) + 1;
      t->next_task += rest;
      t->sequence += rest;
      continue;
    }

    // The first pass feels its way: a few TTLs at a time, so that it ends
    // soon after the destination answered.
    const bool first_pass = t->next_task < max_hops;
    if (first_pass && t->first_pass_left >= kFirstPassWindow) return;
    // Later passes wait for the first one to tell where the destination is:
    // past it there is nothing to learn, its answers would be dropped.
    if (!first_pass && t->destination_ttl == 0 && t->first_pass_left > 0) return;
    // A shared hop may already have, or be about to get, all this trace
    // needs of it.
    if ((t->destination_ttl != 0 && ttl > t->destination_ttl) || Expected(*t, ttl) >= t->count) {
      StopWaiting(*t);
      ++t->next_task;
      continue;
    }

    RouterBudget::BucketRef bucket;
    const bool past_destination = t->destination_ttl != 0 && ttl >= t->destination_ttl;
    if (t->paced && !past_destination) {
      const auto now = t->transport.Now();
      bucket = slot.router.empty() ? routers.ForTTL(ttl, now) : routers.ForRouter(slot.router, now);
      const auto horizon = t->started + t->pacing_horizon;
      EchoTransport::Clock::time_point ready_at;
      // A trace queues for one router at a time.
      StopWaiting(*t, bucket);
      // A TTL where nothing ever answered, not even while its budget was
      // fresh, is silent rather than rate-limiting, and one where only
      // destinations answered has no router to spare: nothing to wait for.
      const bool taken =
          RouterBudget::Unpaced(*bucket) ||
          (now < horizon &&
           RouterBudget::TryTake(*bucket, now, &ready_at, t->serial, slot.shared != nullptr));
      if (!taken && now < horizon && !bucket->owned && bucket->pending > 0) {
        // Nothing has answered at this TTL yet, and probes are on their way:
        // they tell, within a time-out, a router that limits from one that
        // never answers (whose probes need no budget).
        t->waiting_for = bucket;
        t->wait_timer = t->transport.After(std::min(t->timeout, horizon - now), [t] {
          t->wait_timer = 0;
          Pump(t);
        });
        return;
      }
      if (!taken && (now >= horizon || ready_at >= horizon)) {
        // The router would not answer it before the trace must end: it is
        // not sent, and counts neither as sent nor as lost.
        StopWaiting(*t);
        RouterBudget::Leave(*bucket, t->serial);
        ++t->next_task;
        continue;
      }
      if (!taken) {
        // Probes keep their order: the rest of the trace waits with this one,
        // in the router's queue.
        t->waiting_for = bucket;
        t->wait_timer = t->transport.After(ready_at - now, [t] {
          t->wait_timer = 0;
          Pump(t);
        });
        return;
      }
    }
    StopWaiting(*t);

    ++t->next_task;
    const int sequence = static_cast<int>(++t->sequence % kSequenceSpace);
    ++t->in_flight;
    if (first_pass) ++t->first_pass_left;
    if (bucket) ++bucket->pending;
    RouterBudget::SharedHopRef shared = slot.shared;
    if (shared) {
      ++shared->in_flight;
    } else {
      ++slot.in_flight;
    }
    t->transport.Send(
        EchoRequest{t->destination, static_cast<int>(ttl), t->identifier, t->timeout, sequence},
        [t, ttl, first_pass, bucket, shared](Result<IcmpResult> r) {
          OnProbe(t, ttl, first_pass, bucket, shared, r);
        });
  }
  FinishIfDone(t);
}

}  // namespace

void RunMTR(EchoTransport& transport, const std::string& destination, Duration timeout,
              int64_t max_hops, int64_t count, std::function<void(MtrResult)> done,
              Duration pacing_horizon) {
  static std::atomic<uint64_t> trace_serial = 0;
  max_hops = std::max<int64_t>(max_hops, 0);
  count = std::max<int64_t>(count, 0);
  auto t = std::make_shared<Trace>(Trace{
      .transport = transport,
      .destination = destination,
      .timeout = timeout,
      .max_hops = max_hops,
      .count = count,
      .total = static_cast<uint64_t>(max_hops) * static_cast<uint64_t>(count),
      // The process-wide source, so that overlapping runs never take each
      // other's answers.
      .identifier = ProcessIcmpID().Get(),
      .serial = ++trace_serial,
      .paced = CanonicalIP(destination).has_value(),
      .source = transport.SourceFor(destination),
      .started = transport.Now(),
      .pacing_horizon = pacing_horizon,
      .done = std::move(done),
  });
  t->table.resize(static_cast<size_t>(max_hops) + 1);
  Pump(t);
}

}  // namespace reachmeter
