#include "probe/ping.h"

#include <vector>

#include "probe/icmp_id.h"
#include "probe/resolver.h"
#include "probe/stats.h"

namespace reachmeter {

namespace {
constexpr int kPingTTL = 128;
}

PingResult PingWith(const EchoExchange& exchange, const std::string& host,
                    const std::string& address, Duration timeout, int64_t count) {
  PingResult r;
  r.DestAddr = host;
  r.DestIp = address;

  // The process-wide source: runs in flight carry different identifiers, so
  // overlapping runs never take each other's answers.
  const int identifier = ProcessIcmpID().Get();

  std::vector<Duration> times;
  int64_t answered = 0;
  for (int64_t seq = 0; seq < count; ++seq) {
    auto res = exchange(address, kPingTTL, identifier, timeout, static_cast<int>(seq));
    // A time exceeded report, or any other node's answer, is not the target's.
    if (res && res->Success && IsEqualIP(address, res->PeerAddr)) {
      times.push_back(res->Elapsed);
      ++answered;
    }
  }

  r.SntSummary = count;
  r.SntFailSummary = count - answered;
  r.Success = answered > 0;
  if (answered == 0) {
    r.DropRate = 1;
    r.SntFailSummary = count;
    return r;
  }
  r.DropRate = static_cast<double>(count - answered) / static_cast<double>(count);

  Duration sum{0};
  r.BestTime = times.front();
  r.WorstTime = times.front();
  for (const auto t : times) {
    sum += t;
    if (t < r.BestTime) r.BestTime = t;
    if (t > r.WorstTime) r.WorstTime = t;
  }
  r.SumTime = sum;
  r.AvgTime = sum / answered;
  r.SquaredDeviationTime = DurationFromDouble(TimeSquaredDeviation(times));
  r.UncorrectedSDTime = DurationFromDouble(TimeUncorrectedDeviation(times));
  r.CorrectedSDTime = DurationFromDouble(TimeCorrectedDeviation(times));
  r.RangeTime = TimeRange(times);
  r.SntTimeSummary = sum;
  return r;
}

PingResult Ping(const std::string& host, const std::string& address, Duration timeout,
                int64_t count) {
  return PingWith(Icmp, host, address, timeout, count);
}

}  // namespace reachmeter
