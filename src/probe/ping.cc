#include "probe/ping.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "probe/icmp_id.h"
#include "probe/ip_address.h"
#include "probe/stats.h"

namespace reachmeter {

namespace {

// One series in flight. Lives as long as a callback or timer refers to it.
struct Series {
  EchoTransport& transport;
  std::string host;
  std::string address;
  Duration timeout;
  int64_t count;
  int identifier;
  std::function<void(Result<PingResult>)> done;

  int64_t next = 0;  // the next sequence number to send
  int64_t in_flight = 0;
  EchoTransport::TimerId spacing_timer = 0;
  std::vector<std::pair<int64_t, Duration>> answered{};  // (sequence, round trip)
  std::optional<Error> failure{};  // why the latest unanswered echo was
};

// `urgent`: the previous echo is still unanswered (see EchoRequest).
void SendNext(const std::shared_ptr<Series>& s, bool urgent = false);

void Finish(Series& s) {
  std::ranges::sort(s.answered);
  std::vector<Duration> times;
  times.reserve(s.answered.size());
  for (const auto& [seq, rtt] : s.answered) times.push_back(rtt);
  auto done = std::move(s.done);
  // A series that echoes went out for and nothing answered failed, and says why.
  if (s.count > 0 && times.empty()) {
    done(std::unexpected(s.failure.value_or(Error("no answer"))));
    return;
  }
  done(PingResultOf(s.host, s.address, s.count, times));
}

void OnAnswer(const std::shared_ptr<Series>& s, int64_t sequence, const Result<IcmpResult>& r) {
  --s->in_flight;
  // A time exceeded report, or any other node's answer, is not the target's.
  if (!r) {
    s->failure = r.error();
  } else if (r->Matched == MatchKind::kTimeExceeded) {
    s->failure = Error(fmt::format("time exceeded from {}", r->PeerAddr));
  } else if (r->Matched == MatchKind::kEchoReply && IsEqualIP(s->address, r->PeerAddr)) {
    s->answered.emplace_back(sequence, r->Elapsed);
  } else if (r->Matched == MatchKind::kEchoReply) {
    s->failure = Error(fmt::format("answer from {}, not {}", r->PeerAddr, s->address));
  }
  // The latest echo is over: the next one need not wait for its spacing.
  if (sequence == s->next - 1 && s->next < s->count) {
    s->transport.Cancel(s->spacing_timer);
    s->spacing_timer = 0;
    SendNext(s);
    return;
  }
  if (s->next == s->count && s->in_flight == 0) Finish(*s);
}

void SendNext(const std::shared_ptr<Series>& s, bool urgent) {
  const int64_t sequence = s->next++;
  ++s->in_flight;
  EchoRequest request{s->address, kPingTTL, s->identifier, s->timeout,
                      static_cast<int>(sequence), urgent};
  if (s->next < s->count) {
    // The spacing counts from when the echo left, not from when it was
    // queued: a series queued behind many others would otherwise send its
    // next echo before this one.
    request.sent = [s, sequence] {
      if (sequence != s->next - 1) return;  // answered already, the next one is out
      s->spacing_timer = s->transport.After(kPingEchoSpacing, [s] {
        s->spacing_timer = 0;
        SendNext(s, true);
      });
    };
  }
  s->transport.Send(std::move(request),
                    [s, sequence](Result<IcmpResult> r) { OnAnswer(s, sequence, r); });
}

}  // namespace

PingResult PingResultOf(const std::string& host, const std::string& address, int64_t count,
                        const std::vector<Duration>& times) {
  PingResult r;
  r.DestAddr = host;
  r.DestIp = address;
  const auto answered = static_cast<int64_t>(times.size());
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

void Ping(EchoTransport& transport, const std::string& host, const std::string& address,
               Duration timeout, int64_t count, std::function<void(Result<PingResult>)> done) {
  // The process-wide source: runs in flight carry different identifiers, so
  // overlapping runs never take each other's answers.
  auto s = std::make_shared<Series>(Series{.transport = transport,
                                           .host = host,
                                           .address = address,
                                           .timeout = timeout,
                                           .count = std::max<int64_t>(count, 0),
                                           .identifier = ProcessIcmpID().Get(),
                                           .done = std::move(done)});
  if (s->count == 0) {
    Finish(*s);
    return;
  }
  SendNext(s);
}

}  // namespace reachmeter
