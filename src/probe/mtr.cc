#include "probe/mtr.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "probe/icmp_id.h"
#include "probe/resolver.h"
#include "probe/stats.h"

namespace reachmeter {

namespace {

constexpr int64_t kMaxWorkers = 20;
// The IPv4 TTL field is one byte: deeper hops cannot be probed at all.
constexpr int64_t kMaxSettableTTL = 255;
// Echo sequence numbers are 16 bits; long runs wrap around.
constexpr uint64_t kSequenceSpace = 65536;

// What the probes of one TTL found so far.
struct MtrReturn {
  bool success = false;
  int64_t ttl = 0;
  std::string host = "unknown";
  int64_t succSum = 0;
  Duration lastTime{0};
  std::vector<Duration> allTime;
  Duration sumTime{0};
  Duration bestTime{0};
  Duration avgTime{0};
  Duration worstTime{0};
};

struct RunState {
  RunState(const std::string& dest, Duration t, uint64_t hops, uint64_t probes, int id,
           const IcmpExchange& ex)
      : destination(dest),
        timeout(t),
        max_hops(hops),
        total(probes),
        identifier(id),
        exchange(ex),
        table(hops + 1) {}

  const std::string& destination;
  Duration timeout;
  uint64_t max_hops;
  uint64_t total;  // max_hops * count probes
  int identifier;
  const IcmpExchange& exchange;

  // Probes are numbered pass by pass, TTL by TTL; workers claim the next
  // number here instead of reading a queue built in advance, so memory stays
  // the same however many probes the run makes.
  std::atomic<uint64_t> next_task{0};
  std::atomic<uint64_t> sequence{0};

  std::mutex mu;
  std::vector<std::optional<MtrReturn>> table;  // indexed by TTL; slot 0 unused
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

void Work(RunState& st) {
  while (true) {
    const uint64_t index = st.next_task.fetch_add(1);
    if (index >= st.total) return;
    const int64_t ttl = static_cast<int64_t>(index % st.max_hops) + 1;
    const int sequence = static_cast<int>((st.sequence.fetch_add(1) + 1) % kSequenceSpace);

    {
      std::lock_guard lock(st.mu);
      auto& slot = st.table[ttl];
      if (!slot) {
        slot.emplace();
        slot->ttl = ttl;
      }
    }

    // Counts as lost: such a probe cannot be sent.
    if (ttl > kMaxSettableTTL) continue;

    auto r =
        st.exchange(st.destination, static_cast<int>(ttl), st.identifier, st.timeout, sequence);
    if (!r || !r->Success) continue;

    std::lock_guard lock(st.mu);
    Record(*st.table[ttl], r->Elapsed, r->PeerAddr);
  }
}

IcmpHop MakeHop(const MtrReturn& s, const std::string& from, int64_t count) {
  IcmpHop hop;
  hop.Success = s.success;
  hop.AddressFrom = from;
  hop.AddressTo = s.host;
  hop.N = 0;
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
  hop.Loss = static_cast<double>(count - s.succSum) / static_cast<double>(count);
  return hop;
}

}  // namespace

MtrResult RunMTR(const std::string& destination, Duration timeout, int64_t max_hops,
                 int64_t count) {
  return RunMTR(destination, timeout, max_hops, count, IcmpExchange(Icmp));
}

MtrResult RunMTR(const std::string& destination, Duration timeout, int64_t max_hops, int64_t count,
                 const IcmpExchange& exchange) {
  MtrResult result;
  result.DestAddr = destination;
  max_hops = std::max<int64_t>(max_hops, 0);
  count = std::max<int64_t>(count, 0);

  // The identifier comes from the process-wide source, so that overlapping
  // runs never take each other's answers.
  RunState st(destination, timeout, static_cast<uint64_t>(max_hops),
              static_cast<uint64_t>(max_hops) * static_cast<uint64_t>(count), ProcessIcmpID().Get(),
              exchange);

  // The calling thread is one of the workers; if a thread cannot be started
  // the run goes on with those it has.
  const auto workers =
      static_cast<int64_t>(std::min<uint64_t>({st.max_hops, kMaxWorkers, st.total}));
  std::vector<std::thread> threads;
  for (int64_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(Work, std::ref(st));
    } catch (const std::system_error&) {
      break;
    }
  }
  if (workers > 0) Work(st);
  for (auto& t : threads) t.join();

  for (int64_t t = 1; t <= max_hops; ++t) {
    if (!st.table[t]) break;
    const MtrReturn& s = *st.table[t];
    const std::string& from = t == 1 ? s.host : st.table[t - 1]->host;
    IcmpHop hop = MakeHop(s, from, count);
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
    const bool at_destination = IsEqualIP(hop.AddressTo, destination);
    result.Hops.push_back(std::move(hop));
    if (at_destination) break;
  }
  return result;
}

}  // namespace reachmeter
