#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "probe/mtr.h"
#include "probe/ping.h"
#include "support/lab.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using std::chrono::seconds;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using testing::PingAndWait;
using testing::TraceAndWait;

class MtrLabTest : public testlab::LabTest {
 protected:
  // The router path to the far target: r1, r2, r3, then the target itself.
  std::vector<std::string> Path() const {
    return {lab().Addr("r1"), lab().Addr("r2"), lab().Addr("r3"), lab().Addr("target")};
  }
};

// Answers come within a few milliseconds in the lab; only silent hops wait
// for the whole time-out.
constexpr auto kTimeout = seconds(1);
constexpr int64_t kMaxHops = 30;
constexpr int64_t kCount = 3;

std::string SummaryKey(int64_t ttl, const std::string& address) {
  return std::to_string(ttl) + "_" + address;
}

// Every hop answered every probe, from the expected addresses in TTL order,
// and the trace ends at the destination. Routers shared with traces running
// at the same time may give a hop fewer than `count` (`exact` false).
void ExpectCleanTrace(const MtrResult& r, const std::vector<std::string>& path, int64_t count,
                      bool exact = true) {
  ASSERT_EQ(r.Hops.size(), path.size());
  std::vector<std::string> keys;
  for (size_t i = 0; i < path.size(); ++i) {
    const IcmpHop& hop = r.Hops[i];
    SCOPED_TRACE("TTL " + std::to_string(i + 1));
    EXPECT_EQ(hop.TTL, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(hop.Success);
    EXPECT_EQ(hop.AddressTo, path[i]);
    EXPECT_EQ(hop.AddressFrom, i == 0 ? path[0] : path[i - 1]);
    if (exact || hop.TTL == static_cast<int64_t>(path.size())) {
      EXPECT_EQ(hop.Snt, count);
    } else {
      EXPECT_GE(hop.Snt, 1);
      EXPECT_LE(hop.Snt, count);
    }
    EXPECT_EQ(hop.SntFail, 0);
    EXPECT_EQ(hop.Loss, 0.0);
    EXPECT_GT(hop.BestTime.count(), 0);
    EXPECT_LE(hop.BestTime, hop.AvgTime + std::chrono::microseconds(1));
    EXPECT_LE(hop.AvgTime, hop.WorstTime);
    EXPECT_EQ(hop.RangeTime, hop.WorstTime - hop.BestTime);
    keys.push_back(SummaryKey(hop.TTL, hop.AddressTo));
    auto it = r.HopSummaryMap.find(keys.back());
    ASSERT_NE(it, r.HopSummaryMap.end());
    EXPECT_EQ(it->second->AddressFrom, hop.AddressFrom);
    EXPECT_EQ(it->second->Snt, hop.Snt);
    EXPECT_EQ(it->second->SntFail, 0);
    EXPECT_EQ(it->second->SntTime, hop.SumTime);
  }
  std::vector<std::string> got;
  for (const auto& [key, summary] : r.HopSummaryMap) got.push_back(key);
  EXPECT_THAT(got, UnorderedElementsAreArray(keys));
}

TEST_F(MtrLabTest, RoutedPathHopByHop) {
  lab().RunInProber([&] {
    const MtrResult r = TraceAndWait(lab().Addr("target"), kTimeout, kMaxHops, kCount);
    EXPECT_EQ(r.DestAddr, lab().Addr("target"));
    ExpectCleanTrace(r, Path(), kCount);
  });
}

TEST_F(MtrLabTest, SilentRouterInTheMiddle) {
  ASSERT_TRUE(lab().Silence("r2"));
  lab().RunInProber([&] {
    const MtrResult r = TraceAndWait(lab().Addr("target"), kTimeout, kMaxHops, kCount);
    ASSERT_EQ(r.Hops.size(), 4u);

    const IcmpHop& silent = r.Hops[1];
    EXPECT_FALSE(silent.Success);
    EXPECT_EQ(silent.TTL, 2);
    EXPECT_EQ(silent.AddressTo, "unknown");
    EXPECT_EQ(silent.AddressFrom, lab().Addr("r1"));
    EXPECT_EQ(silent.SntFail, kCount);
    EXPECT_EQ(silent.Loss, 1.0);
    for (Duration d : {silent.LastTime, silent.SumTime, silent.AvgTime, silent.BestTime,
                       silent.WorstTime, silent.SquaredDeviationTime, silent.UncorrectedSDTime,
                       silent.CorrectedSDTime, silent.RangeTime}) {
      EXPECT_EQ(d.count(), 0);
    }

    // The trace goes on behind it, to the destination.
    const std::string from[] = {lab().Addr("r1"), lab().Addr("r1"), "unknown", lab().Addr("r3")};
    const std::string to[] = {lab().Addr("r1"), "unknown", lab().Addr("r3"), lab().Addr("target")};
    for (size_t i = 0; i < r.Hops.size(); ++i) {
      SCOPED_TRACE("TTL " + std::to_string(i + 1));
      EXPECT_EQ(r.Hops[i].AddressFrom, from[i]);
      EXPECT_EQ(r.Hops[i].AddressTo, to[i]);
      if (i != 1) {
        EXPECT_EQ(r.Hops[i].Loss, 0.0);
      }
    }

    std::vector<std::string> keys;
    for (const auto& [key, summary] : r.HopSummaryMap) keys.push_back(key);
    EXPECT_THAT(keys, UnorderedElementsAreArray({SummaryKey(1, lab().Addr("r1")),
                                                 SummaryKey(3, lab().Addr("r3")),
                                                 SummaryKey(4, lab().Addr("target"))}));
  });
}

TEST_F(MtrLabTest, TraceLengthFollowsTheArguments) {
  const std::string r1 = lab().Addr("r1");
  const std::string r2 = lab().Addr("r2");
  const std::string r3 = lab().Addr("r3");
  struct Case {
    const char* name;
    std::string destination;
    int64_t max_hops;
    int64_t count;
    std::vector<std::string> path;  // expected AddressTo per TTL
  };
  const Case cases[] = {
      // r3 answers the echo itself at TTL 3; the deeper probes change nothing.
      {"destination three hops away", r3, kMaxHops, kCount, {r1, r2, r3}},
      {"IPv4-mapped destination", "::ffff:" + r3, kMaxHops, kCount, {r1, r2, r3}},
      {"count 0", lab().Addr("target"), kMaxHops, 0, {}},
      {"max-hops 0", lab().Addr("target"), 0, kCount, {}},
      {"max-hops 1", lab().Addr("target"), 1, kCount, {r1}},
  };
  lab().RunInProber([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const MtrResult r = TraceAndWait(c.destination, kTimeout, c.max_hops, c.count);
      EXPECT_EQ(r.DestAddr, c.destination);
      if (c.path.empty()) {
        EXPECT_THAT(r.Hops, IsEmpty());
        EXPECT_THAT(r.HopSummaryMap, IsEmpty());
        continue;
      }
      ExpectCleanTrace(r, c.path, c.count);
    }
  });
}

// Runs in flight at the same time carry different identifiers, so neither
// takes the other's answers. With dozens of raw sockets open at once, every
// one of them still has to get its own answer (a worker waiting for a CPU
// must not find its receive buffer full of the others'): no loss anywhere.
// Starts both at once on threads of the calling thread's network namespace
// and waits for both.
void RunTogether(const std::function<void()>& first, const std::function<void()>& second) {
  std::latch start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    first();
  });
  std::thread b([&] {
    start.arrive_and_wait();
    second();
  });
  a.join();
  b.join();
}

TEST_F(MtrLabTest, OverlappingRunsKeepTheirOwnAnswers) {
  const std::string target = lab().Addr("target");
  constexpr int64_t kBusyCount = 10;
  // Loss from crowded sockets depends on scheduling: a few rounds catch it.
  constexpr int kRounds = 3;
  // Two traces of 10 probes per hop ask each router for 20 reports within
  // the pacing horizon, more than a router that rate-limits sends: this test
  // is about answers reaching their own run, not about routers.
  ASSERT_TRUE(lab().SetIcmpRateLimit(false));
  lab().RunInProber([&] {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("two traces, round " + std::to_string(round));
      MtrResult a, b;
      RunTogether([&] { a = TraceAndWait(target, kTimeout, kMaxHops, kBusyCount); },
                  [&] { b = TraceAndWait(target, kTimeout, kMaxHops, kBusyCount); });
      ExpectCleanTrace(a, Path(), kBusyCount, /*exact=*/false);
      ExpectCleanTrace(b, Path(), kBusyCount, /*exact=*/false);
    }

    SCOPED_TRACE("trace and ping");
    MtrResult trace;
    PingResult ping;
    RunTogether([&] { trace = TraceAndWait(target, kTimeout, kMaxHops, kBusyCount); },
                [&] { ping = PingAndWait("target.lab", target, kTimeout, 50); });
    ExpectCleanTrace(trace, Path(), kBusyCount, /*exact=*/false);
    EXPECT_TRUE(ping.Success);
    EXPECT_EQ(ping.SntSummary, 50);
    EXPECT_EQ(ping.SntFailSummary, 0);
    EXPECT_EQ(ping.DropRate, 0.0);
  });
}

}  // namespace
}  // namespace reachmeter
