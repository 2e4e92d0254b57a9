// Traces of the probing engine in the lab, behind routers that keep the
// kernel's ICMP error rate limits: beside the system's mtr on the same path,
// towards a destination that answers from another address, and several at
// once sharing the routers.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe/mtr.h"
#include "probe/ping.h"
#include "probe/probe_engine.h"
#include "support/lab.h"
#include "support/probe_runs.h"
#include "support/support.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;
using testing::PingAndWait;
using testing::TraceAndWait;

// One hop of an `mtr -r` report.
struct ReportHop {
  std::string address;  // "unknown" where mtr shows ???
  double loss = 0;      // a fraction, as IcmpHop::Loss
  bool operator==(const ReportHop&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReportHop& h) {
  return os << h.address << " loss " << h.loss;
}

// The hops of an `mtr -r -n` report, in TTL order.
std::vector<ReportHop> ParseReport(const std::string& text) {
  //   "  1.|-- 10.200.1.2      0.0%    10    0.1   0.1   0.1   0.2   0.0"
  static const std::regex kHop(R"(^\s*\d+\.\s*\|--\s+(\S+)\s+([0-9.]+)%\s+\d+)");
  std::vector<ReportHop> hops;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kHop)) continue;
    hops.push_back({m[1] == "???" ? "unknown" : m[1].str(), std::stod(m[2]) / 100});
  }
  return hops;
}

// Our trace in the same form, losses rounded as mtr prints them (0.1 %).
std::vector<ReportHop> AsReport(const MtrResult& r) {
  std::vector<ReportHop> hops;
  for (const IcmpHop& h : r.Hops) {
    hops.push_back(
        {h.AddressTo, static_cast<double>(static_cast<int64_t>(h.Loss * 1000 + 0.5)) / 1000});
  }
  return hops;
}

class MtrBesideLabTest : public testlab::LabTest {
 protected:
  void SetUp() override {
    mtr_ = testing::FindProgram("mtr");
    if (mtr_.empty()) GTEST_SKIP() << "mtr is not installed (mtr-tiny)";
    testlab::LabTest::SetUp();
  }

  // Runs `mtr -r -n` in the prober namespace.
  std::vector<ReportHop> Mtr(const std::string& destination, const std::string& options) {
    const auto r = lab().Exec("p", mtr_ + " -r -n " + options + " " + destination);
    EXPECT_EQ(r.status, 0) << r.output;
    auto hops = ParseReport(r.output);
    EXPECT_FALSE(hops.empty()) << r.output;
    report_ = r.output;
    return hops;
  }

  std::string mtr_;
  std::string report_;  // the last mtr report, for failure messages
};

// Routers answer a burst of 6 time exceeded reports to one prober, then one
// per second. mtr sends one probe per hop and second, so all of them are
// answered; a trace that sends faster than that loses answers that the
// network never lost. Ours spreads each hop's probes over the trace and
// must lose nothing either. How long each takes is bench/mtr_lab_bench.sh's
// to say.
TEST_F(MtrBesideLabTest, TraceBehindRateLimitingRoutersLosesWhatMtrLoses) {
  const std::string target = lab().Addr("target");
  constexpr int64_t kCount = 10;

  MtrResult ours;
  lab().RunInProber([&] { ours = TraceAndWait(target, 1s, 30, kCount); });

  // The routers' budgets refill (6 reports at one per second).
  std::this_thread::sleep_for(7s);
  const auto theirs = Mtr(target, "-c " + std::to_string(kCount));
  SCOPED_TRACE(report_);

  EXPECT_EQ(AsReport(ours), theirs);
  const std::vector<std::string> path = {lab().Addr("r1"), lab().Addr("r2"), lab().Addr("r3"),
                                         target};
  ASSERT_EQ(ours.Hops.size(), path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    EXPECT_EQ(ours.Hops[i].AddressTo, path[i]) << "TTL " << i + 1;
    EXPECT_EQ(ours.Hops[i].Loss, 0) << "TTL " << i + 1;
  }
}

// The same path in IPv6: the trace shows each router's IPv6 address as
// `mtr -6` does, pings of the target are answered and a silent address reads
// loss 1.
TEST_F(MtrBesideLabTest, IPv6PathAsMtrShows) {
  const std::string target = lab().Addr("target6");
  MtrResult ours;
  PingResult answered, silent;
  lab().RunInProber([&] {
    ours = TraceAndWait(target, 1s, 8, 3);
    answered = PingAndWait("target6", target, 1s, 3);
    silent = PingAndWait("blackhole6", lab().Addr("blackhole6"), 1s, 3);
  });
  const auto theirs = Mtr(target, "-6 -c 3 -m 8");
  SCOPED_TRACE(report_);

  const std::vector<ReportHop> want = {
      {lab().Addr("r1_6"), 0}, {lab().Addr("r2_6"), 0}, {lab().Addr("r3_6"), 0}, {target, 0}};
  EXPECT_EQ(theirs, want);
  EXPECT_EQ(AsReport(ours), want);
  for (const IcmpHop& hop : ours.Hops) EXPECT_GT(hop.BestTime, 0ns) << "TTL " << hop.TTL;

  EXPECT_TRUE(answered.Success);
  EXPECT_EQ(answered.DropRate, 0);
  EXPECT_FALSE(silent.Success);
  EXPECT_EQ(silent.DropRate, 1);
}

// An echo reply from an address other than the destination is the hop, as
// mtr shows it: from the TTL where the probes reach the destination's host
// on, every hop is the address that answers for it, and the trace never
// reaches the destination itself. The ping runner still counts only answers
// from the pinged address.
TEST_F(MtrBesideLabTest, DestinationAnsweringFromAnotherAddressHopsAsMtrShows) {
  const std::string aliased = lab().Addr("aliased");
  const std::string from = lab().Addr("aliased_from");
  ASSERT_FALSE(aliased.empty()) << "the lab came up without its responders";
  constexpr int64_t kMaxHops = 8;
  constexpr int64_t kCount = 3;

  MtrResult ours;
  PingResult ping;
  lab().RunInProber([&] {
    ours = TraceAndWait(aliased, 1s, kMaxHops, kCount);
    ping = PingAndWait("aliased.lab", aliased, 1s, 3);
  });
  const auto theirs =
      Mtr(aliased, "-c " + std::to_string(kCount) + " -m " + std::to_string(kMaxHops));
  SCOPED_TRACE(report_);

  // What the lab should show mtr: four routers, then the other address.
  const std::vector<ReportHop> want = {{lab().Addr("r1"), 0},
                                       {lab().Addr("r2"), 0},
                                       {lab().Addr("r3"), 0},
                                       {lab().Addr("target"), 0},
                                       {from, 0},
                                       {from, 0},
                                       {from, 0},
                                       {from, 0}};
  EXPECT_EQ(theirs, want);
  EXPECT_EQ(AsReport(ours), theirs);
  EXPECT_EQ(ours.DestAddr, aliased);
  for (const IcmpHop& hop : ours.Hops) {
    if (hop.AddressTo == from) {
      EXPECT_GT(hop.BestTime, 0ns) << "TTL " << hop.TTL;
      EXPECT_TRUE(ours.HopSummaryMap.contains(std::to_string(hop.TTL) + "_" + from));
    }
  }

  EXPECT_FALSE(ping.Success);
  EXPECT_EQ(ping.DropRate, 1.0);
  EXPECT_EQ(ping.SntFailSummary, 3);
}

using EngineLabTest = testlab::LabTest;

// The traces of one scrape start together on the engine and cross the same
// routers: four traces of 10 probes per hop would ask every router for 40
// reports, far more than it sends within the pacing horizon. Each trace
// learns every router with one answer of its own and shares the others'
// answers, so no hop reads loss and each has (nearly) its count.
TEST_F(EngineLabTest, TracesOfOneScrapeShareTheRoutersAnswers) {
  const std::string target = lab().Addr("target");
  std::vector<std::string> destinations = {target, lab().Addr("answering")};
  for (const auto& a : lab().AnsweringAddrs(2)) destinations.push_back(a);
  const std::vector<std::string> routers = {lab().Addr("r1"), lab().Addr("r2"), lab().Addr("r3")};
  constexpr int64_t kCount = 10;

  std::vector<MtrResult> traces;
  lab().RunInProber([&] {
    traces = testing::RunOn<std::vector<MtrResult>>(*testing::EngineHere(), 
        [&](EchoTransport& transport, std::function<void(std::vector<MtrResult>)> done) {
          auto results = std::make_shared<std::vector<MtrResult>>(destinations.size());
          auto left = std::make_shared<size_t>(destinations.size());
          for (size_t i = 0; i < destinations.size(); ++i) {
            RunMTR(transport, destinations[i], 1s, 8, kCount,
                     [results, left, done, i](MtrResult r) {
                       (*results)[i] = std::move(r);
                       if (--*left == 0) done(std::move(*results));
                     });
          }
        });
  });

  std::string summary;
  for (const MtrResult& trace : traces) {
    summary += trace.DestAddr + ":";
    for (const IcmpHop& hop : trace.Hops)
      summary += fmt::format(" {} {:.1f}", hop.AddressTo, hop.Loss);
    summary += "\n";
  }
  SCOPED_TRACE(summary);
  for (size_t i = 0; i < traces.size(); ++i) {
    SCOPED_TRACE(destinations[i]);
    ASSERT_EQ(traces[i].Hops.size(), 4u);
    for (size_t ttl = 1; ttl <= 3; ++ttl) {
      const IcmpHop& hop = traces[i].Hops[ttl - 1];
      EXPECT_EQ(hop.AddressTo, routers[ttl - 1]) << "TTL " << ttl;
      EXPECT_EQ(hop.Loss, 0.0) << "TTL " << ttl;
      EXPECT_GE(hop.Snt, kCount - 2) << "TTL " << ttl;
      EXPECT_LE(hop.Snt, kCount) << "TTL " << ttl;
    }
    EXPECT_EQ(traces[i].Hops[3].AddressTo, destinations[i]);
    EXPECT_EQ(traces[i].Hops[3].Loss, 0);
  }
}

}  // namespace
}  // namespace reachmeter
