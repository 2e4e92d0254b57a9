#include "probe/mtr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "probe/ip_address.h"
#include "support/fake_transport.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using testing::FakeTransport;
using ::testing::IsEmpty;
using testing::RunOnFake;
using testing::TraceAndWait;

// Documentation addresses only: nothing here is ever sent anywhere.
constexpr char kDest[] = "203.0.113.9";

std::string Router(int ttl) { return "198.51.100." + std::to_string(ttl); }

struct Reply {
  std::string peer;  // empty: the probe is lost (time-out)
  Duration elapsed{0};
};

struct Call {
  int ttl;
  int identifier;
  int sequence;
};

// A path of routers towards one destination, answering like Icmp would:
// router t at TTL t, the destination from `dest_ttl` on (never when 0), and
// scripted replies where a test sets them (cycled per TTL, in call order).
class FakeNetwork {
 public:
  FakeNetwork(std::string dest, int dest_ttl) : dest_(std::move(dest)), dest_ttl_(dest_ttl) {}

  void Script(int ttl, std::vector<Reply> replies) { script_[ttl] = std::move(replies); }
  void Silent(int ttl) { Script(ttl, {Reply{}}); }

  FakeTransport::Network Exchange() {
    return [this](const EchoRequest& q) {
      return Answer(q.destination, q.ttl, q.identifier, q.sequence);
    };
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Result<IcmpResult> Answer(const std::string& destination, int ttl, int identifier, int sequence) {
    std::lock_guard lock(mu_);
    calls_.push_back({ttl, identifier, sequence});
    auto ip = CanonicalIP(destination);
    if (!ip) return MakeError("destination ip: " + destination + " is invalid");

    Reply reply;
    if (auto it = script_.find(ttl); it != script_.end()) {
      reply = it->second[seen_[ttl]++ % it->second.size()];
    } else if (dest_ttl_ != 0 && ttl >= dest_ttl_) {
      reply = {*ip, milliseconds(ttl)};
    } else {
      reply = {Router(ttl), milliseconds(ttl)};
    }
    if (reply.peer.empty()) return MakeError("no answer within 3s");
    return IcmpResult{.Matched = reply.peer == *ip ? MatchKind::kEchoReply : MatchKind::kTimeExceeded,
                      .PeerAddr = reply.peer,
                      .Elapsed = reply.elapsed};
  }

  std::string dest_;
  int dest_ttl_;
  std::map<int, std::vector<Reply>> script_;
  std::map<int, size_t> seen_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// A trace over a fake network, on the virtual clock.
MtrResult TraceOnFake(const std::string& destination, Duration timeout, int64_t max_hops, int64_t count,
                 FakeTransport::Network network) {
  FakeTransport transport(std::move(network));
  return RunOnFake<MtrResult>(transport, [&](EchoTransport& t, auto done) {
    RunMTR(t, destination, timeout, max_hops, count, std::move(done));
  });
}

std::vector<std::string> Keys(const MtrResult& r) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.HopSummaryMap) keys.push_back(k);
  return keys;
}

TEST(RunMTRTest, HopsInTtlOrderChainedUpToTheDestination) {
  FakeNetwork net(kDest, 4);
  MtrResult r = TraceOnFake(kDest, milliseconds(100), 30, 3, net.Exchange());

  EXPECT_EQ(r.DestAddr, kDest);
  ASSERT_EQ(r.Hops.size(), 4u);
  const std::vector<std::string> to = {Router(1), Router(2), Router(3), kDest};
  for (size_t i = 0; i < r.Hops.size(); ++i) {
    const IcmpHop& hop = r.Hops[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(hop.TTL, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(hop.Success);
    EXPECT_EQ(hop.AddressTo, to[i]);
    EXPECT_EQ(hop.AddressFrom, i == 0 ? to[0] : to[i - 1]);
    EXPECT_EQ(hop.Snt, 3);
    EXPECT_EQ(hop.SntFail, 0);
    EXPECT_EQ(hop.Loss, 0.0);
    EXPECT_EQ(hop.SumTime, milliseconds(3 * (i + 1)));
    EXPECT_EQ(hop.AvgTime, milliseconds(i + 1));
  }
  EXPECT_THAT(Keys(r),
              ElementsAre("1_198.51.100.1", "2_198.51.100.2", "3_198.51.100.3", "4_203.0.113.9"));
  const IcmpSummary& last = *r.HopSummaryMap.at("4_203.0.113.9");
  EXPECT_EQ(last.AddressFrom, Router(3));
  EXPECT_EQ(last.AddressTo, kDest);
  EXPECT_EQ(last.Snt, 3);
  EXPECT_EQ(last.SntFail, 0);
  EXPECT_EQ(last.SntTime, milliseconds(12));
}

TEST(RunMTRTest, TheTraceStopsAtTheDestination) {
  // The mapped form of the destination is recognised as the same address.
  for (std::string dest : {"203.0.113.9", "::ffff:203.0.113.9"}) {
    SCOPED_TRACE(dest);
    FakeNetwork net(dest, 3);
    MtrResult r = TraceOnFake(dest, milliseconds(100), 30, 4, net.Exchange());

    ASSERT_EQ(r.Hops.size(), 3u);
    EXPECT_EQ(r.Hops[2].AddressTo, kDest);
    EXPECT_EQ(r.HopSummaryMap.size(), 3u);
    for (const IcmpHop& hop : r.Hops) EXPECT_EQ(hop.Snt, 4) << "ttl " << hop.TTL;

    // Every TTL up to the destination's is probed count times; TTLs past it
    // only by the first pass, before the destination's answer arrived.
    const auto calls = net.calls();
    std::map<int, int> per_ttl;
    for (const auto& c : calls) per_ttl[c.ttl]++;
    for (int ttl = 1; ttl <= 3; ++ttl) EXPECT_EQ(per_ttl[ttl], 4) << "ttl " << ttl;
    int past = 0;
    for (const auto& [ttl, n] : per_ttl) {
      if (ttl <= 3) continue;
      EXPECT_EQ(n, 1) << "ttl " << ttl;
      past += n;
    }
    EXPECT_GT(past, 0);
    EXPECT_LE(past, 10);
    EXPECT_EQ(calls.size(), 12u + static_cast<size_t>(past));
  }
}

TEST(RunMTRTest, SilentRouterIsUnknownAndTheTraceGoesOn) {
  FakeNetwork net(kDest, 4);
  net.Silent(2);
  MtrResult r = TraceOnFake(kDest, milliseconds(100), 30, 5, net.Exchange());

  ASSERT_EQ(r.Hops.size(), 4u);
  const IcmpHop& silent = r.Hops[1];
  EXPECT_FALSE(silent.Success);
  EXPECT_EQ(silent.AddressTo, "unknown");
  EXPECT_EQ(silent.AddressFrom, Router(1));
  EXPECT_EQ(silent.Snt, 5);
  EXPECT_EQ(silent.SntFail, 5);
  EXPECT_EQ(silent.Loss, 1.0);
  for (Duration d : {silent.LastTime, silent.SumTime, silent.AvgTime, silent.BestTime,
                     silent.WorstTime, silent.SquaredDeviationTime, silent.UncorrectedSDTime,
                     silent.CorrectedSDTime, silent.RangeTime}) {
    EXPECT_EQ(d, Duration(0));
  }
  EXPECT_EQ(r.Hops[2].AddressFrom, "unknown");
  EXPECT_EQ(r.Hops[2].AddressTo, Router(3));
  EXPECT_THAT(Keys(r), ElementsAre("1_198.51.100.1", "3_198.51.100.3", "4_203.0.113.9"));
}

TEST(RunMTRTest, SizesOfTheRun) {
  struct Case {
    int64_t max_hops;
    int64_t count;
    size_t hops;
    size_t calls;
  };
  for (const Case& c : {Case{30, 0, 0, 0}, Case{0, 10, 0, 0}, Case{0, 0, 0, 0}, Case{1, 3, 1, 3},
                        Case{2, 1, 2, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.max_hops << " hops x " << c.count);
    FakeNetwork net(kDest, 0);
    MtrResult r = TraceOnFake(kDest, milliseconds(100), c.max_hops, c.count, net.Exchange());
    EXPECT_EQ(r.DestAddr, kDest);
    EXPECT_EQ(r.Hops.size(), c.hops);
    EXPECT_EQ(r.HopSummaryMap.size(), c.hops);
    const auto calls = net.calls();
    EXPECT_EQ(calls.size(), c.calls);
    for (const auto& call : calls) EXPECT_LE(call.ttl, c.max_hops);
  }
}

TEST(RunMTRTest, HopStatistics) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // at TTL 1, in order, one worker
    int64_t count;
    int64_t snt_fail;
    double loss;
    nanoseconds last, sum, avg, best, worst, sd, usd, csd, range;
  };
  const std::string a = Router(1);
  const std::vector<Case> cases = {
      {"microsecond grain",
       {{a, nanoseconds(1000999)}, {a, nanoseconds(2500000)}},
       2,
       0,
       0.0,
       nanoseconds(2500000),
       nanoseconds(3500999),
       nanoseconds(1750000),
       nanoseconds(1000999),
       nanoseconds(2500000),
       nanoseconds(1123501999000),
       nanoseconds(749500),
       nanoseconds(1059953),
       nanoseconds(1499001)},
      {"one answer",
       {{a, milliseconds(7)}, {}, {}},
       3,
       2,
       2.0 / 3.0,
       milliseconds(7),
       milliseconds(7),
       milliseconds(7),
       milliseconds(7),
       milliseconds(7),
       nanoseconds(0),
       nanoseconds(0),
       nanoseconds(0),
       nanoseconds(0)},
      {"seven of ten",
       {{a, milliseconds(10)},
        {a, milliseconds(20)},
        {a, milliseconds(30)},
        {},
        {},
        {},
        {a, milliseconds(10)},
        {a, milliseconds(20)},
        {a, milliseconds(30)},
        {a, milliseconds(20)}},
       10,
       3,
       0.3,
       milliseconds(20),
       milliseconds(140),
       milliseconds(20),
       milliseconds(10),
       milliseconds(30),
       nanoseconds(400000000000000),
       nanoseconds(7559289),
       nanoseconds(8164965),
       milliseconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork net(kDest, 0);
    net.Script(1, c.replies);
    MtrResult r = TraceOnFake(kDest, milliseconds(100), 1, c.count, net.Exchange());
    ASSERT_EQ(r.Hops.size(), 1u);
    const IcmpHop& h = r.Hops[0];
    EXPECT_EQ(h.Snt, c.count);
    EXPECT_EQ(h.SntFail, c.snt_fail);
    EXPECT_DOUBLE_EQ(h.Loss, c.loss);
    EXPECT_EQ(h.LastTime, c.last);
    EXPECT_EQ(h.SumTime, c.sum);
    EXPECT_EQ(h.AvgTime, c.avg);
    EXPECT_EQ(h.BestTime, c.best);
    EXPECT_EQ(h.WorstTime, c.worst);
    EXPECT_EQ(h.SquaredDeviationTime, c.sd);
    EXPECT_EQ(h.UncorrectedSDTime, c.usd);
    EXPECT_EQ(h.CorrectedSDTime, c.csd);
    EXPECT_EQ(h.RangeTime, c.range);
    EXPECT_EQ(r.HopSummaryMap.at("1_" + a)->SntTime, c.sum);
  }
}

TEST(RunMTRTest, TwoRoutersAtOneTtlLastRecordedWins) {
  const std::string a = "198.51.100.1";
  const std::string b = "198.51.100.201";
  FakeNetwork net(kDest, 0);
  // The probes leave together; the answer that arrives last is recorded last.
  net.Script(
      1, {{a, milliseconds(1)}, {b, milliseconds(5)}, {a, milliseconds(2)}, {b, milliseconds(4)}});
  MtrResult r = TraceOnFake(kDest, milliseconds(100), 1, 4, net.Exchange());

  ASSERT_EQ(r.Hops.size(), 1u);
  const IcmpHop& h = r.Hops[0];
  EXPECT_EQ(h.AddressTo, b);
  EXPECT_EQ(h.AddressFrom, b);
  EXPECT_EQ(h.LastTime, milliseconds(5));
  EXPECT_EQ(h.BestTime, milliseconds(1));
  EXPECT_EQ(h.WorstTime, milliseconds(5));
  EXPECT_EQ(h.SumTime, milliseconds(12));
  EXPECT_EQ(h.AvgTime, milliseconds(3));
  EXPECT_EQ(h.RangeTime, milliseconds(4));
  EXPECT_THAT(Keys(r), ElementsAre("1_" + b));
}

TEST(RunMTRTest, RealTraceOfLoopbackInEitherFamily) {
  for (const char* dest : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(dest);
    MtrResult r = TraceAndWait(dest, milliseconds(500), 3, 2);
    EXPECT_EQ(r.DestAddr, dest);
    ASSERT_EQ(r.Hops.size(), 1u);
    EXPECT_EQ(r.Hops[0].AddressTo, dest);
    EXPECT_EQ(r.Hops[0].SntFail, 0);
    EXPECT_THAT(Keys(r), ElementsAre(std::string("1_") + dest));
  }
}

TEST(RunMTRTest, TtlsAbove255CountAsLost) {
  FakeNetwork net(kDest, 0);
  MtrResult r = TraceOnFake(kDest, milliseconds(100), 257, 2, net.Exchange());

  const auto calls = net.calls();
  EXPECT_EQ(calls.size(), 255u * 2u);
  for (const auto& c : calls) EXPECT_LE(c.ttl, 255);
  ASSERT_EQ(r.Hops.size(), 257u);
  EXPECT_TRUE(r.Hops[254].Success);
  EXPECT_EQ(r.Hops[254].AddressTo, Router(255));
  for (size_t i : {255u, 256u}) {
    const IcmpHop& h = r.Hops[i];
    EXPECT_FALSE(h.Success);
    EXPECT_EQ(h.AddressTo, "unknown");
    EXPECT_EQ(h.SntFail, 2);
    EXPECT_EQ(h.Loss, 1.0);
  }
  EXPECT_EQ(r.Hops[256].AddressFrom, "unknown");
  EXPECT_EQ(r.HopSummaryMap.size(), 255u);
}

TEST(RunMTRTest, OneIdentifierPerRunAndUniqueSequences) {
  // Two runs in flight at once never share an identifier.
  FakeNetwork first(kDest, 0);
  FakeNetwork second(kDest, 0);
  std::map<int, FakeNetwork*> by_id;  // the run that sends first talks to `first`
  FakeTransport transport([&](const EchoRequest& q) {
    auto [it, fresh] = by_id.try_emplace(q.identifier, by_id.empty() ? &first : &second);
    return it->second->Exchange()(q);
  });
  // From two sources (nothing shared), with time for every probe.
  transport.SetSourceFor([n = 0](const std::string&) mutable {
    return "192.0.2." + std::to_string(++n);
  });
  RunMTR(transport, kDest, milliseconds(100), 25, 8, [](MtrResult) {}, std::chrono::minutes(1));
  RunMTR(transport, kDest, milliseconds(100), 25, 8, [](MtrResult) {}, std::chrono::minutes(1));
  transport.RunUntilIdle();

  std::set<int> ids;
  for (const FakeNetwork* net : {&first, &second}) {
    const auto calls = net->calls();
    ASSERT_EQ(calls.size(), 200u);
    std::set<int> run_ids;
    std::set<int> sequences;
    for (const auto& c : calls) {
      run_ids.insert(c.identifier);
      sequences.insert(c.sequence);
    }
    ASSERT_EQ(run_ids.size(), 1u);
    EXPECT_GE(*run_ids.begin(), 1);
    EXPECT_LE(*run_ids.begin(), 65499);
    ids.insert(*run_ids.begin());
    // Numbered 1, 2, ... in the order the probes are taken.
    EXPECT_EQ(sequences.size(), 200u);
    EXPECT_EQ(*sequences.begin(), 1);
    EXPECT_EQ(*sequences.rbegin(), 200);
  }
  EXPECT_EQ(ids.size(), 2u);
}

// Routers that send time exceeded reports the way Linux does by default: a
// burst of 6 per source, then one per second; a probe beyond that is lost.
// A silent TTL forwards and never answers.
class RateLimitingPath {
 public:
  RateLimitingPath(FakeTransport*& transport, std::string dest, int dest_ttl)
      : transport_(transport), dest_(std::move(dest)), dest_ttl_(dest_ttl) {}

  Result<IcmpResult> operator()(const EchoRequest& q) {
    if (q.ttl >= dest_ttl_) return IcmpResult{MatchKind::kEchoReply, q.destination, milliseconds(1)};
    if (silent_.contains(q.ttl)) return MakeError("no answer within 3s");
    const auto now = transport_->Now();
    auto& [tokens, last] = buckets_.try_emplace(q.ttl, 6.0, now).first->second;
    tokens = std::min(6.0, tokens + std::chrono::duration<double>(now - last).count());
    last = now;
    if (tokens < 1) {
      ++dropped_;
      return MakeError("no answer within 3s");
    }
    tokens -= 1;
    return IcmpResult{MatchKind::kTimeExceeded, Router(q.ttl), milliseconds(1)};
  }

  void Silent(int ttl) { silent_.insert(ttl); }
  // Reports the routers' limits kept from us.
  int dropped() const { return dropped_; }

 private:
  FakeTransport*& transport_;
  std::string dest_;
  int dest_ttl_;
  std::set<int> silent_;
  int dropped_ = 0;
  std::map<int, std::pair<double, EchoTransport::Clock::time_point>> buckets_;
};

// A fake network whose routers before the destination (at `dest_ttl`) limit
// their ICMP reports as above.
struct RateLimitedFake {
  explicit RateLimitedFake(int dest_ttl)
      : path(self, kDest, dest_ttl), fake([this](const EchoRequest& q) { return path(q); }) {
    self = &fake;
  }
  // Probes sent per TTL.
  std::map<int, int> PerTtl() const {
    std::map<int, int> n;
    for (const auto& sent : fake.sent()) ++n[sent.request.ttl];
    return n;
  }
  FakeTransport* self = nullptr;
  RateLimitingPath path;
  FakeTransport fake;
};

// `n` traces at once to distinct destinations on `fake`, in start order.
std::vector<MtrResult> TraceMany(FakeTransport& fake, int n, int64_t max_hops, int64_t count,
                                 Duration horizon = kMtrPacingHorizon) {
  std::vector<MtrResult> results(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    RunMTR(fake, "203.0.113." + std::to_string(10 + i), std::chrono::seconds(1), max_hops, count,
           [&results, i](MtrResult r) { results[static_cast<size_t>(i)] = std::move(r); },
           horizon);
  }
  fake.RunUntilIdle();
  return results;
}

TEST(RunMTRTest, TracesOfOneHopShareTheRoutersAnswers) {
  // Two traces of the same destination cross the same routers: each router
  // is asked for one trace's count of reports, and both traces have them
  // all.
  RateLimitedFake net(4);
  FakeTransport& fake = net.fake;
  std::vector<MtrResult> results;
  for (const char* dest : {kDest, "::ffff:203.0.113.9"}) {
    RunMTR(fake, dest, std::chrono::seconds(1), 30, 5,
           [&](MtrResult r) { results.push_back(std::move(r)); });
  }
  fake.RunUntilIdle();

  ASSERT_EQ(results.size(), 2u);
  for (const MtrResult& r : results) {
    ASSERT_EQ(r.Hops.size(), 4u) << r.DestAddr;
    for (const IcmpHop& hop : r.Hops) {
      EXPECT_EQ(hop.Snt, 5) << r.DestAddr << " ttl " << hop.TTL;
      EXPECT_EQ(hop.SntFail, 0) << r.DestAddr << " ttl " << hop.TTL;
    }
  }
  const auto per_ttl = net.PerTtl();
  for (int ttl = 1; ttl <= 3; ++ttl) EXPECT_EQ(per_ttl.at(ttl), 5) << "ttl " << ttl;
  EXPECT_EQ(net.path.dropped(), 0);
  // Within the routers' bursts: nothing waits.
  EXPECT_LT(fake.Elapsed(), std::chrono::seconds(1));
}

TEST(RunMTRTest, OnlyProvablySameHopsAreShared) {
  // Two traces, two probes a hop: the hop at TTL 2 is shared (two probes
  // sent there) only when both traces leave from the same source and met
  // the same known routers at every TTL up to it.
  const std::string a = "203.0.113.10";
  const std::string b = "203.0.113.11";
  struct Case {
    std::string name;
    std::string source_b;
    std::string first_hop_b;  // the router at TTL 1 on b's path; empty: silent
    std::string first_hop_a;
    int at_ttl2;
  };
  const std::vector<Case> cases = {
      {"same source, same routers", "192.0.2.1", Router(1), Router(1), 2},
      {"another source", "192.0.2.2", Router(1), Router(1), 4},
      {"another router before", "192.0.2.1", "198.51.100.101", Router(1), 4},
      {"a silent hop before", "192.0.2.1", "", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport fake([&](const EchoRequest& q) -> Result<IcmpResult> {
      if (q.ttl >= 3) return IcmpResult{MatchKind::kEchoReply, q.destination, milliseconds(3)};
      if (q.ttl == 2) return IcmpResult{MatchKind::kTimeExceeded, Router(2), milliseconds(2)};
      const std::string& hop = q.destination == a ? c.first_hop_a : c.first_hop_b;
      if (hop.empty()) return MakeError("no answer within 3s");
      return IcmpResult{MatchKind::kTimeExceeded, hop, milliseconds(1)};
    });
    fake.SetSourceFor([&](const std::string& d) { return d == a ? "192.0.2.1" : c.source_b; });
    std::vector<MtrResult> results;
    for (const std::string& dest : {a, b}) {
      RunMTR(fake, dest, milliseconds(100), 5, 2,
             [&](MtrResult r) { results.push_back(std::move(r)); });
    }
    fake.RunUntilIdle();
    int at_ttl2 = 0;
    for (const auto& sent : fake.sent()) at_ttl2 += sent.request.ttl == 2 ? 1 : 0;
    EXPECT_EQ(at_ttl2, c.at_ttl2);
    ASSERT_EQ(results.size(), 2u);
    for (const MtrResult& r : results) {
      ASSERT_EQ(r.Hops.size(), 3u);
      EXPECT_EQ(r.Hops[1].AddressTo, Router(2));
      EXPECT_EQ(r.Hops[1].Snt, 2);
      EXPECT_EQ(r.Hops[1].SntFail, 0);
    }
  }
}

TEST(RunMTRTest, ManyTracesThroughRateLimitingRoutersReadNoLoss) {
  // Twenty traces of count 10 behind the same three rate-limiting routers
  // ask each router for 200 reports; it sends about 11 before a scrape's
  // trace must end. Probes it could not answer are not sent: no hop reads
  // loss, and none has more than the count. Given the time, every trace
  // learns every router (one answer each) and shares the rest.
  struct Case {
    Duration horizon;
    bool all_known;
  };
  for (const Case& c : {Case{kMtrPacingHorizon, false}, Case{std::chrono::seconds(30), true}}) {
    SCOPED_TRACE(c.horizon.count());
    RateLimitedFake net(4);
    const std::vector<MtrResult> results = TraceMany(net.fake, 20, 30, 10, c.horizon);
    EXPECT_EQ(net.path.dropped(), 0);
    EXPECT_LT(net.fake.Elapsed(), c.horizon + std::chrono::seconds(2));
    int known = 0;
    for (const MtrResult& r : results) {
      ASSERT_EQ(r.Hops.size(), 4u) << r.DestAddr;
      for (const IcmpHop& hop : r.Hops) {
        SCOPED_TRACE(::testing::Message() << r.DestAddr << " ttl " << hop.TTL);
        EXPECT_EQ(hop.SntFail, 0);
        EXPECT_EQ(hop.Loss, 0.0);
        EXPECT_LE(hop.Snt, 10);
        if (hop.Success) {
          EXPECT_EQ(hop.AddressTo, hop.TTL == 4 ? r.DestAddr : Router(static_cast<int>(hop.TTL)));
          ++known;
        } else {
          EXPECT_EQ(hop.Snt, 0);  // never sent, so not lost either
        }
      }
      EXPECT_EQ(r.Hops[3].Snt, 10);
    }
    const auto per_ttl = net.PerTtl();
    if (c.all_known) {
      EXPECT_EQ(known, 80);
      for (const MtrResult& r : results) {
        for (const IcmpHop& hop : r.Hops) EXPECT_EQ(hop.Snt, 10) << r.DestAddr << " " << hop.TTL;
      }
      // One answer a trace to learn its router, and those answers shared.
      for (int ttl = 1; ttl <= 3; ++ttl) EXPECT_EQ(per_ttl.at(ttl), 20) << "ttl " << ttl;
    } else {
      // About 11 reports per router within the horizon, each one a hop's.
      EXPECT_GE(known, 20 + 3 * 9);
      for (int ttl = 1; ttl <= 3; ++ttl) EXPECT_LE(per_ttl.at(ttl), 12) << "ttl " << ttl;
    }
  }
}

TEST(RunMTRTest, SilentHopStillReadsItsLossWhenCrowded) {
  // A router that never answers is no rate limit: every trace sends it all
  // its probes, and every one of them is lost.
  RateLimitedFake net(4);
  net.path.Silent(2);
  const std::vector<MtrResult> results = TraceMany(net.fake, 20, 30, 10);
  for (const MtrResult& r : results) {
    ASSERT_EQ(r.Hops.size(), 4u);
    const IcmpHop& silent = r.Hops[1];
    EXPECT_EQ(silent.AddressTo, "unknown") << r.DestAddr;
    EXPECT_EQ(silent.Snt, 10) << r.DestAddr;
    EXPECT_EQ(silent.Loss, 1.0) << r.DestAddr;
    for (const unsigned i : {0u, 2u, 3u}) EXPECT_EQ(r.Hops[i].SntFail, 0) << r.DestAddr << " hop " << i;
  }
  EXPECT_EQ(net.path.dropped(), 0);
}

TEST(RunMTRTest, ProbesTheRouterCannotAnswerInTimeAreNotSent) {
  // One trace asking a rate-limiting router for 40 reports: it sends what
  // the router answers before the trace must end, all answered, and ends.
  RateLimitedFake net(2);
  FakeTransport& fake = net.fake;
  MtrResult r = RunOnFake<MtrResult>(fake, [](EchoTransport& t, auto done) {
    RunMTR(t, kDest, milliseconds(100), 2, 40, std::move(done));
  });
  ASSERT_EQ(r.Hops.size(), 2u);
  EXPECT_LT(fake.Elapsed(), kMtrPacingHorizon + std::chrono::seconds(1));
  const IcmpHop& router = r.Hops[0];
  EXPECT_GE(router.Snt, 9);
  EXPECT_LE(router.Snt, 12);
  EXPECT_EQ(router.SntFail, 0);
  EXPECT_EQ(r.HopSummaryMap.at("1_" + Router(1))->Snt, router.Snt);
  EXPECT_EQ(r.Hops[1].Snt, 40);
  EXPECT_EQ(r.Hops[1].SntFail, 0);
  EXPECT_EQ(fake.sent().size(), static_cast<size_t>(router.Snt + 40));
  EXPECT_EQ(net.path.dropped(), 0);
}

TEST(RunMTRTest, DestinationAnsweringFromAnotherAddress) {
  // The echo reply comes from an address of the destination's other than the
  // one traced: that address is the hop, and the trace goes on to max-hops.
  const std::string other = "203.0.113.77";
  MtrResult r = TraceOnFake(kDest, milliseconds(100), 6, 3, [&](const EchoRequest& q) {
    return Result<IcmpResult>(
        IcmpResult{MatchKind::kEchoReply, q.ttl >= 4 ? other : Router(q.ttl), milliseconds(q.ttl)});
  });
  ASSERT_EQ(r.Hops.size(), 6u);
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(r.Hops[i].AddressTo, other);
    EXPECT_EQ(r.Hops[i].SntFail, 0);
  }
  EXPECT_EQ(r.Hops[3].AddressFrom, Router(3));
}

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

TEST(RunMTRTest, LongRunWrapsSequencesInConstantMemory) {
  // Over a million probes; a queue of them built in advance would take many
  // megabytes, the run itself only its per-TTL table.
  constexpr int64_t kMaxHops = 255;
  constexpr int64_t kCount = 4000;
  constexpr uint64_t kProbes = kMaxHops * kCount;

  std::vector<uint32_t> seen(65536);
  uint64_t calls = 0;
  bool out_of_range = false;
  size_t peak = 0;
  const size_t baseline = HeapInUse();

  FakeTransport::Network fast = [&](const EchoRequest& q) {
    const int sequence = q.sequence;
    const uint64_t n = calls++;
    if (sequence < 0 || sequence > 65535) {
      out_of_range = true;
    } else {
      ++seen[static_cast<size_t>(sequence)];
    }
    if (n % 16384 == 0) peak = std::max(peak, HeapInUse());
    return Result<IcmpResult>(IcmpResult{});
  };
  FakeTransport transport(fast);
  transport.KeepSent(false);
  MtrResult r = RunOnFake<MtrResult>(transport, [&](EchoTransport& t, auto done) {
    RunMTR(t, kDest, milliseconds(100), kMaxHops, kCount, std::move(done));
  });

  EXPECT_EQ(calls, kProbes);
  EXPECT_FALSE(out_of_range);
  EXPECT_EQ(r.Hops.size(), static_cast<size_t>(kMaxHops));
  // The n-th probe carries n modulo 65536.
  for (uint64_t s = 0; s < 65536; ++s) {
    const uint64_t expected = s == 0 ? kProbes / 65536 : (kProbes - s) / 65536 + 1;
    ASSERT_EQ(seen[s], expected) << "sequence " << s;
  }
  EXPECT_LT(peak, baseline + 4 * 1024 * 1024);
}

}  // namespace
}  // namespace reachmeter
