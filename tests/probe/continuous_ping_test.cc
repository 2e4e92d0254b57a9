#include "probe/continuous_ping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "probe/latency_histogram.h"
#include "probe/probe_engine.h"
#include "support/fake_transport.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;

// Addresses answer after `rtt`, except while `silent` says they do not.
struct Network {
  std::map<std::string, Duration> rtt;
  std::function<bool(const std::string& ip)> silent = [](const std::string&) { return false; };

  FakeTransport::Network Fn() {
    return [this](const EchoRequest& r) -> Result<IcmpResult> {
      auto it = rtt.find(r.destination);
      if (it == rtt.end() || silent(r.destination)) return MakeError("no answer within 3s");
      return IcmpResult{MatchKind::kEchoReply, r.destination, it->second};
    };
  }
};

ContinuousAddress A(const std::string& ip) { return {"t-" + ip, "host-" + ip, ip}; }

std::map<std::string, ContinuousPinger::Reading> ByIp(
    const std::vector<ContinuousPinger::Reading>& readings) {
  std::map<std::string, ContinuousPinger::Reading> out;
  for (const auto& r : readings) out.emplace(r.address.ip, r);
  return out;
}

TEST(ContinuousPinger, SpreadsAddressesEvenlyOverTheInterval) {
  Network net;
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}) net.rtt[ip] = 1ms;
  FakeTransport transport(net.Fn());
  ContinuousPinger pinger(transport);
  pinger.Plan({A("192.0.2.1"), A("192.0.2.2"), A("192.0.2.3"), A("192.0.2.4")}, 100ms);
  transport.RunFor(1s - 1ns);

  const auto& sent = transport.sent();
  ASSERT_EQ(sent.size(), 40u);
  const auto start = sent.front().at;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].at - start, 25ms * static_cast<int64_t>(i)) << i;
    EXPECT_EQ(sent[i].request.destination, A(std::string("192.0.2.") + char('1' + i % 4)).ip);
    EXPECT_EQ(sent[i].request.timeout, 3s);
  }
  // One identifier, a sequence number per echo: no two in flight share both.
  EXPECT_EQ(sent[0].request.identifier, sent[39].request.identifier);
  EXPECT_EQ(sent[39].request.sequence, sent[0].request.sequence + 39);

  for (const auto& [ip, r] : ByIp(pinger.Read(transport.Now()))) {
    EXPECT_EQ(r.sent, 10u) << ip;
    EXPECT_EQ(r.answered, 10u) << ip;
    EXPECT_EQ(r.round_trips.count(), 10u) << ip;
    ASSERT_TRUE(r.window) << ip;
    EXPECT_EQ(r.window->DropRate, 0) << ip;
    EXPECT_EQ(r.window->BestTime, 1ms) << ip;
  }
}

TEST(ContinuousPinger, RecentEchoesOfTheWindowOldestFirst) {
  Network net;
  net.rtt["192.0.2.1"] = 2ms;
  net.rtt["192.0.2.2"] = 5ms;
  int echoes = 0;
  // The second address answers every other echo.
  net.silent = [&](const std::string& ip) { return ip == "192.0.2.2" && echoes++ % 2 == 1; };
  FakeTransport transport(net.Fn());
  ContinuousPinger pinger(transport);
  pinger.Plan({A("192.0.2.1"), A("192.0.2.2")}, 1s);
  transport.RunFor(30s);

  const auto recent = pinger.RecentEchoes(transport.Now());
  ASSERT_EQ(recent.size(), 2u);
  for (const auto& echoes_of : recent) {
    // Only the window's echoes whose outcome is known (lost ones end after
    // their 3 s time-out), oldest first.
    ASSERT_GE(echoes_of.size(), 11u);
    ASSERT_LE(echoes_of.size(), 16u);
    for (size_t i = 0; i < echoes_of.size(); ++i) {
      EXPECT_LE(echoes_of[i].age, ContinuousPinger::kWindow);
      if (i > 0) {
        EXPECT_GT(echoes_of[i - 1].age, echoes_of[i].age);
      }
    }
  }
  for (size_t i = 0; i < recent[0].size(); ++i) {
    EXPECT_EQ(recent[0][i].round_trip, std::optional<Duration>(2ms));
    if (i > 0) {
      EXPECT_EQ(recent[0][i - 1].age - recent[0][i].age, 1s);
    }
  }
  size_t lost = 0;
  for (const auto& e : recent[1]) {
    if (e.round_trip) {
      EXPECT_EQ(*e.round_trip, 5ms);
    } else {
      ++lost;
    }
  }
  EXPECT_GE(lost, 5u);
  EXPECT_LE(lost, 8u);
}

TEST(ContinuousPinger, CountsTheEchoesLostInAnOutageAndOnlyThere) {
  Network net;
  net.rtt["192.0.2.1"] = 2ms;
  net.rtt["192.0.2.2"] = 2ms;
  FakeTransport transport(net.Fn());
  const auto outage_from = transport.Now() + 5s;
  const auto outage_to = outage_from + 3s;
  net.silent = [&](const std::string& ip) {
    return ip == "192.0.2.1" && transport.Now() >= outage_from && transport.Now() < outage_to;
  };
  ContinuousPinger pinger(transport);
  pinger.Plan({A("192.0.2.1"), A("192.0.2.2")}, 100ms);

  transport.RunFor(4s);
  auto before = ByIp(pinger.Read(transport.Now()));
  transport.RunFor(10s);  // the outage, and time for its last echoes to time out
  auto after = ByIp(pinger.Read(transport.Now()));

  auto lost = [&](const std::string& ip) {
    return (after[ip].sent - before[ip].sent) - (after[ip].answered - before[ip].answered);
  };
  EXPECT_EQ(lost("192.0.2.1"), 30u);
  EXPECT_EQ(lost("192.0.2.2"), 0u);
  EXPECT_EQ(after["192.0.2.2"].sent - before["192.0.2.2"].sent, 100u);
  ASSERT_TRUE(after["192.0.2.1"].last_failure);
  EXPECT_EQ(after["192.0.2.1"].last_failure->message, "no answer within 3s");

  // The window (the last 15 s) holds the outage: 30 of the echoes whose
  // outcome is known were lost.
  const PingResult& w = *after["192.0.2.1"].window;
  EXPECT_EQ(w.SntFailSummary, 30);
  EXPECT_NEAR(w.DropRate, 30.0 / static_cast<double>(w.SntSummary), 1e-12);
  EXPECT_TRUE(w.Success);

  // Fifteen seconds later the window has forgotten it; the counters have not.
  transport.RunFor(15s);
  auto later = ByIp(pinger.Read(transport.Now()));
  EXPECT_EQ(later["192.0.2.1"].window->DropRate, 0);
  // (The echo sent at this very moment is still in flight.)
  EXPECT_EQ(later["192.0.2.1"].sent - later["192.0.2.1"].answered, 31u);
}

TEST(ContinuousPinger, ASilentAddressReadsAsFailedInItsWindow) {
  Network net;  // nothing answers
  FakeTransport transport(net.Fn());
  ContinuousPinger pinger(transport);
  pinger.Plan({A("192.0.2.9")}, 1s);
  transport.RunFor(2s);
  // Nothing has come back yet: no window, nothing to publish as lost.
  EXPECT_FALSE(pinger.Read(transport.Now())[0].window);
  transport.RunFor(5s);
  const auto r = pinger.Read(transport.Now())[0];
  ASSERT_TRUE(r.window);
  EXPECT_FALSE(r.window->Success);
  EXPECT_EQ(r.window->DropRate, 1);
  EXPECT_EQ(r.answered, 0u);
}

TEST(ContinuousPinger, AnswersFromAnotherAddressDoNotCount) {
  FakeTransport transport([](const EchoRequest&) -> Result<IcmpResult> {
    return IcmpResult{MatchKind::kEchoReply, "198.51.100.1", 1ms};
  });
  ContinuousPinger pinger(transport);
  pinger.Plan({A("192.0.2.1")}, 100ms);
  transport.RunFor(1s);
  const auto r = pinger.Read(transport.Now())[0];
  EXPECT_GT(r.sent, 0u);
  EXPECT_EQ(r.answered, 0u);
  EXPECT_EQ(r.round_trips.count(), 0u);
  ASSERT_TRUE(r.last_failure);
  EXPECT_EQ(r.last_failure->message, "answer from 198.51.100.1, not 192.0.2.1");
}

TEST(ContinuousPinger, ANewPlanKeepsTheCountsOfAddressesThatStayWithoutABurst) {
  Network net;
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) net.rtt[ip] = 1ms;
  FakeTransport transport(net.Fn());
  ContinuousPinger pinger(transport);
  pinger.Plan({A("192.0.2.1"), A("192.0.2.2")}, 1s);
  transport.RunFor(10s - 1ns);
  ASSERT_EQ(ByIp(pinger.Read(transport.Now()))["192.0.2.1"].sent, 10u);

  const size_t sent_before = transport.sent().size();
  transport.RunFor(300ms);  // partway into a round
  pinger.Plan({A("192.0.2.1"), A("192.0.2.3"), A("192.0.2.1")}, 1s);
  transport.RunFor(10s);

  auto r = ByIp(pinger.Read(transport.Now()));
  ASSERT_EQ(r.size(), 2u);  // the duplicate is pinged once, 192.0.2.2 is gone
  EXPECT_FALSE(r.contains("192.0.2.2"));
  EXPECT_GE(r["192.0.2.1"].sent, 19u);
  EXPECT_LE(r["192.0.2.1"].sent, 21u);
  EXPECT_EQ(r["192.0.2.1"].answered, r["192.0.2.1"].sent);
  EXPECT_LE(r["192.0.2.3"].sent, 10u);

  // Never two echoes closer together than the plan's spacing (500 ms for
  // two addresses): the new plan goes on with the round instead of starting
  // every address at once.
  const auto& sent = transport.sent();
  for (size_t i = sent_before + 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].at - sent[i - 1].at, 500ms - 1ns) << i;
  }

  // An empty plan stops every echo.
  pinger.Plan({}, 1s);
  const size_t stopped_at = transport.sent().size();
  transport.RunFor(5s);
  EXPECT_EQ(transport.sent().size(), stopped_at);
}

// On the real engine: scrapes read from their own threads while the loop
// pings, re-plans and the pinger goes away with a timer still armed.
TEST(ContinuousPingConcurrency, ReadsWhileTheLoopPings) {
  auto engine = testing::EngineHere();
  if (engine->SocketError()) GTEST_SKIP() << engine->SocketError()->message;
  auto pinger = std::make_shared<ContinuousPinger>(*engine);
  engine->Post([pinger] { pinger->Plan({A("127.0.0.1"), A("127.0.0.2")}, 10ms); });

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<uint64_t> answered{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        for (const auto& r : pinger->Read(engine->Now())) {
          if (r.address.ip == "127.0.0.1") answered = r.answered;
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  engine->Post([pinger] { pinger->Plan({A("127.0.0.1")}, 20ms); });
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(answered.load(), 10u);

  // Gone from another thread than the loop's: its armed timer finds no owner.
  pinger.reset();
  std::this_thread::sleep_for(50ms);
}

TEST(LatencyHistogram, BucketsClassicAndNative) {
  LatencyHistogram h;
  h.Observe(50us);     // classic 0 (le 5e-05); native (2^-14.5, 2^-14.375]
  h.Observe(51us);     // classic 1
  h.Observe(1s);       // native 0, exactly on its bound
  h.Observe(500ms);    // native -8
  h.Observe(1001ms);   // native 1
  h.Observe(30s);      // classic overflow
  h.Observe(100ns);    // native zero bucket
  EXPECT_EQ(h.count(), 7u);
  EXPECT_NEAR(h.sum_seconds(), 32.5011011, 1e-9);
  EXPECT_EQ(h.classic(0), 2u);  // 50 us and 100 ns
  EXPECT_EQ(h.classic(1), 1u);
  EXPECT_EQ(h.classic(LatencyHistogram::kClassicBuckets), 1u);
  EXPECT_DOUBLE_EQ(LatencyHistogram::ClassicBound(19), 26.2144);
  EXPECT_EQ(h.zero_count(), 1u);
  EXPECT_EQ(h.native(0), 1u);
  EXPECT_EQ(h.native(-8), 1u);
  EXPECT_EQ(h.native(1), 1u);
  EXPECT_EQ(h.native(LatencyHistogram::kMaxIndex), 1u);  // 30 s: (2^4.875, 2^5]

  // Index i holds (2^((i-1)/8), 2^(i/8)].
  for (int i = -150; i <= 39; i += 7) {
    const double upper = std::exp2(i / 8.0);
    EXPECT_EQ(LatencyHistogram::NativeIndex(upper * (1 - 1e-9)), i) << i;
    EXPECT_EQ(LatencyHistogram::NativeIndex(upper * (1 + 1e-9)), i + 1) << i;
  }
}

}  // namespace
}  // namespace reachmeter
