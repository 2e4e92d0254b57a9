// The families probe side by side: these tests hold the fake probes until
// enough of them are in flight, let them finish in an order of the test's
// choosing, and check that what is published and logged is what a walk
// one target at a time gives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "metrics/families.h"
#include "support/blocking.h"
#include "support/collect_now.h"
#include "support/family_samples.h"
#include "support/loopback_server.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;
using testing::Collected;
using ::testing::ElementsAreArray;
using testing::MakeTarget;
using testing::PingAnswers;
using testing::Series;
using testing::TableResolver;
using testing::ThreadedPing;
using testing::ThreadedTrace;

// Bounds a wait that only a broken pool would need; a test that hits it
// fails instead of hanging.
constexpr auto kStuck = 20s;

// Holds each call until `hold` calls are in flight together, then lets them
// all go; records the peak number in flight.
class Gate {
 public:
  explicit Gate(size_t hold) : hold_(hold) {}

  // Blocks the caller until `hold_` calls have entered. The wait releases the mutex, which is what
  // lets the other calls get in and be counted.
  void Enter() {
    std::unique_lock lock(mu_);
    // The peak is taken on entry, before waiting, so a call counts as in flight while it is held.
    peak_ = std::max(peak_, ++in_flight_);
    // entered_ never goes down, so once the gate has opened it stays open and later calls pass
    // straight through.
    if (++entered_ >= hold_) cv_.notify_all();
    if (!cv_.wait_for(lock, kStuck, [&] { return entered_ >= hold_; })) {
      ADD_FAILURE() << "only " << entered_ << " of " << hold_ << " calls ever in flight together";
      // After a timeout the threshold drops to zero, which makes the condition true for everyone.
      // The other waiters leave at once and the test reports the failure without each of them
      // waiting out its own time.
      hold_ = 0;
      cv_.notify_all();
    }
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --in_flight_;
  }
  size_t peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t hold_;
  size_t entered_ = 0, in_flight_ = 0, peak_ = 0;
};

// Lets `n` calls, all in flight together, return in the reverse order of
// their rank: rank k returns only after every higher rank has.
class ReverseFinish {
 public:
  explicit ReverseFinish(size_t n) : done_(n, false) {}

  // Blocks until all calls have started and all higher ranks are done. With three calls, rank 2
  // has nothing above it and waits only for the third start, rank 1 then waits for rank 2, and
  // rank 0 for both. If the calls were made one after another, the first would never see the full
  // count and would time out.
  void Run(size_t rank) {
    std::unique_lock lock(mu_);
    ++started_;
    // The start count is part of every waiter's condition, so those already waiting have to look
    // again.
    cv_.notify_all();
    const bool ok = cv_.wait_for(lock, kStuck, [&] {
      return started_ == done_.size() &&
             std::all_of(done_.begin() + static_cast<std::ptrdiff_t>(rank) + 1, done_.end(),
                         [](bool d) { return d; });
    });
    if (!ok) ADD_FAILURE() << "rank " << rank << " never released";
    // Marked done even after a timeout, so that the lower ranks can move on instead of being stuck
    // behind this one.
    done_[rank] = true;
    order_.push_back(rank);
    // All waiters are woken because each waits for a different set of ranks; waking just one could
    // pick a rank that still has to wait.
    cv_.notify_all();
  }
  std::vector<size_t> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t started_ = 0;
  std::vector<bool> done_;
  std::vector<size_t> order_;
};

// The logger's callback holds a pointer to this object, so a Logged must stay where it was built:
// a copy's logger would still write to the original's lines.
struct Logged {
  std::vector<std::string> lines;
  std::shared_ptr<const StructuredLogger> logger = std::make_shared<const StructuredLogger>(
      [this](std::string_view l) {
        // Without the time stamp, which differs from run to run.
        std::string line(l);
        // Cuts everything before "level=". If the marker is missing, find returns npos, and adding
        // one wraps to 0, which keeps the whole line.
        lines.push_back(line.substr(line.find(" level=") + 1));
      },
      SlogLevel::kDebug);
};

TEST(PingConcurrency, ReverseFinishPublishesAndLogsAsTheWalk) {
  Logged log;
  auto resolver = std::make_shared<TableResolver>();
  // One name with three addresses, one that resolves to nothing and, further down, nx.test, which
  // isn't in the table and fails to resolve.
  resolver->names["multi.test"] = {"198.51.100.1", "198.51.100.2", "198.51.100.3"};
  resolver->names["empty.test"] = {};

  NetworkConfig config;
  for (int i = 1; i <= 20; ++i) {
    config.Targets.push_back(MakeTarget("t" + std::to_string(i), "192.0.2." + std::to_string(i),
                                        i % 2 ? "ICMP" : "ICMP+MTR"));
  }
  // The odd targets are put in between the plain ones, so their warnings must show up in the
  // middle of the log and not at its start or end.
  config.Targets.insert(config.Targets.begin() + 3, MakeTarget("nx", "nx.test", "ICMP"));
  config.Targets.insert(config.Targets.begin() + 7, MakeTarget("multi", "multi.test", "ICMP"));
  config.Targets.insert(config.Targets.begin() + 11, MakeTarget("empty", "empty.test", "ICMP"));
  config.Targets.push_back(MakeTarget("other", "192.0.2.99", "MTR"));
  // Type names are matched exactly, so lower-case "icmp" is neither pinged nor counted.
  config.Targets.push_back(MakeTarget("lower", "192.0.2.98", "icmp"));
  // Listed twice: one run, the second use comes from the cache.
  config.Targets.push_back(MakeTarget("twice", "192.0.2.200", "ICMP"));
  config.Targets.push_back(MakeTarget("twice", "192.0.2.200", "ICMP"));

  // What the walk pings, in order; every third address answers nothing.
  std::vector<std::string> order;
  std::vector<std::string> walk_log;
  for (const Target& t : config.Targets) {
    if (t.Type != "ICMP" && t.Type != "ICMP+MTR") continue;
    auto addrs = testing::LookupNow(*resolver, t.Host, 3s);
    // A failed lookup and an empty answer both give a warning, but only the failure has an error
    // text; the empty answer logs null.
    if (!addrs || addrs->empty()) {
      walk_log.push_back(
          "level=WARN msg=\"Failed to resolve target\" host=" + t.Host + " error=" +
          (addrs ? "null" : "\"resolving target: lookup " + t.Host + ": Domain name not found\"") +
          "\n");
      continue;
    }
    for (const auto& ip : *addrs) {
      // Repeats are recognised by address. The second "twice" target therefore adds a log line
      // about the cache but no entry to `order`.
      const bool again = std::find(order.begin(), order.end(), ip) != order.end();
      walk_log.push_back(std::string("level=DEBUG msg=\"") +
                         (again ? "Using cached PING result" : "Executing PING") +
                         "\" target=" + t.Name + " ip=" + ip + "\n");
      if (!again) order.push_back(ip);
    }
  }
  // 20 plain targets, three addresses of multi.test and one for the repeated target make 24.
  // nx.test and empty.test add none.
  ASSERT_EQ(order.size(), 24u);
  std::map<std::string, PingResult> results;
  // The replies depend on the position in the walk, so a result published under the wrong address
  // shows. Position 3 gets 4 ms, a loss and 8 ms; position 2 gets three losses.
  for (size_t i = 0; i < order.size(); ++i) {
    const int ms = static_cast<int>(i) + 1;
    results[order[i]] = i % 3 == 2
                            ? PingAnswers(order[i], {std::nullopt, std::nullopt, std::nullopt})
                            : PingAnswers(order[i], {ms, std::nullopt, 2 * ms});
  }

  // This clock doesn't move during the test, so a cached result can't grow old between its two
  // uses.
  std::chrono::steady_clock::time_point now{1h};
  ReverseFinish finish(order.size());
  PingMetrics family(
      log.logger, {.resolver = resolver, .pool = testing::PoolHere()},
      {.run = ThreadedPing([&](const std::string&, const std::string& ip, Duration, int64_t) {
         // The rank is the address's place in the walk, so the first address of the configuration
         // is released last. The vector and the result map are only read from here on, so the
         // probe threads can share them without a lock.
         const auto rank =
             static_cast<size_t>(std::find(order.begin(), order.end(), ip) - order.begin());
         finish.Run(rank);
         return results.at(ip);
       }),
       .cache_clock = [&] { return now; }});
  testing::CollectNow(family, &config);

  std::vector<size_t> reversed(order.size());
  for (size_t i = 0; i < reversed.size(); ++i) reversed[i] = order.size() - 1 - i;
  EXPECT_EQ(finish.order(), reversed);
  // The probes ended in reverse, yet the log must read in configuration order, warnings included.
  EXPECT_THAT(log.lines, ElementsAreArray(walk_log));

  // 25 targets are counted: the 20 plain ones, nx, multi, empty and both uses of "twice". The ones
  // of type MTR and icmp are left out.
  Series want = {{"ping_up{}", 1}, {"ping_targets{}", 25}};
  // A target without an address still gets a status of 0, with "unknown" in place of the address,
  // and no other series.
  want["ping_status{nx,nx.test,unknown}"] = 0;
  want["ping_status{empty,empty.test,unknown}"] = 0;
  for (const Target& t : config.Targets) {
    if (t.Type != "ICMP" && t.Type != "ICMP+MTR") continue;
    auto addrs = testing::LookupNow(*resolver, t.Host, 3s);
    if (!addrs) continue;
    for (const auto& ip : *addrs) {
      const size_t rank =
          static_cast<size_t>(std::find(order.begin(), order.end(), ip) - order.begin());
      const std::string labels = t.Name + "," + t.Host + "," + ip;
      // Has to match the choice made when the results were built: every third position lost all
      // its replies.
      const bool answered = rank % 3 != 2;
      // Series are in seconds while the replies were given in milliseconds, so rank 3 with its 4
      // ms becomes 0.004.
      const double ms = static_cast<double>(rank + 1) / 1000;
      want["ping_status{" + labels + "}"] = answered ? 1 : 0;
      // A fraction from 0 to 1 despite the series name: one reply lost out of three is 1/3.
      want["ping_loss_percent{" + labels + "}"] = answered ? 1.0 / 3 : 1;
      want["ping_rtt_snt_count{" + labels + "}"] = 3;
      want["ping_rtt_snt_fail_count{" + labels + "}"] = answered ? 1 : 3;
      // The sum of the replies that arrived, ms + 2 * ms, which is 0 when none did.
      want["ping_rtt_snt_seconds{" + labels + "}"] = answered ? 3 * ms : 0;
      // Round-trip statistics exist only where at least one reply came back.
      if (!answered) continue;
      for (const auto& [type, value] : std::map<std::string, double>{{"best", ms},
                                                                     {"mean", 1.5 * ms},
                                                                     {"worst", 2 * ms},
                                                                     {"sum", 3 * ms},
                                                                     {"range", ms}}) {
        want["ping_rtt_seconds{" + labels + "," + type + "}"] = value;
      }
    }
  }
  Series got = Collected(family);
  // The deviations are checked elsewhere; here only that they are there.
  for (const char* type : {"sd", "usd", "csd"}) {
    for (auto it = got.begin(); it != got.end();) {
      if (it->first.ends_with(std::string(",") + type + "}")) {
        // erase returns the element after the removed one, so the iterator is stepped forward only
        // in the other branch.
        it = got.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Equal sizes, together with every wanted key being found below, rule out extra series.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(got.contains(key)) << key;
    EXPECT_NEAR(got.at(key), value, 1e-12) << key;
  }
}

TEST(PingConcurrency, EveryAddressIsInFlightAtOnce) {
  Logged log;
  NetworkConfig config;
  for (int i = 0; i < 70; ++i) {
    config.Targets.push_back(
        MakeTarget("t" + std::to_string(i), "10.9." + std::to_string(i) + ".1", "ICMP"));
  }
  // No series waits for another: all 70 are held in flight together.
  Gate gate(70);
  std::mutex mu;
  // A multiset keeps repeats. Its size counts the pings made and the set built from it counts the
  // different addresses, so 70 for both means each address was pinged exactly once.
  std::multiset<std::string> pinged;
  PingMetrics family(
      log.logger, {.resolver = std::make_shared<TableResolver>(), .pool = testing::PoolHere()},
      {.run = ThreadedPing([&](const std::string&, const std::string& ip, Duration, int64_t) {
         // The probe waits here before taking `mu`; holding that lock while waiting would keep the
         // others from finishing once the gate opens.
         gate.Enter();
         {
           std::lock_guard lock(mu);
           pinged.insert(ip);
         }
         gate.Leave();
         return PingAnswers(ip, {1, 1, 1});
       })});
  testing::CollectNow(family, &config);
  // Since no call can leave before 70 have entered, a pool that ran fewer at a time would time out
  // in the gate.
  EXPECT_EQ(gate.peak(), 70u);
  EXPECT_EQ(pinged.size(), 70u);
  EXPECT_EQ(std::set<std::string>(pinged.begin(), pinged.end()).size(), 70u);
  const Series got = Collected(family);
  EXPECT_EQ(got.at("ping_targets{}"), 70);
  for (int i = 0; i < 70; ++i) {
    const std::string host = "10.9." + std::to_string(i) + ".1";
    EXPECT_EQ(got.at("ping_status{t" + std::to_string(i) + "," + host + "," + host + "}"), 1);
  }
}

TEST(MTRConcurrency, EveryTraceInFlightAtOnceAndTheWalksLog) {
  Logged log;
  auto resolver = std::make_shared<TableResolver>();
  NetworkConfig config;
  config.MTR = MTRConfig{.Interval = 60s, .Timeout = 1s, .MaxHops = 5, .Count = 2};
  for (int i = 0; i < 12; ++i) {
    config.Targets.push_back(MakeTarget("m" + std::to_string(i), "192.0.2." + std::to_string(i + 1),
                                        i % 2 ? "MTR" : "ICMP+MTR"));
  }
  // Lands between m4 and m5, which is where its warning is expected in the log.
  config.Targets.insert(config.Targets.begin() + 5, MakeTarget("nx", "nx.test", "MTR"));
  config.Targets.push_back(MakeTarget("m0", "192.0.2.1", "MTR"));  // the same key again

  std::chrono::steady_clock::time_point now{1h};
  // Twelve, not thirteen: the repeated m0 must be served from the cache and never reach the gate.
  Gate gate(12);
  std::mutex mu;
  // Filled in whatever order the threads arrive, so only its size is checked.
  std::vector<std::string> traced;
  const MTRMetrics::Runner trace = ThreadedTrace([&](const std::string& address, Duration, int64_t, int64_t) {
    gate.Enter();
    {
      std::lock_guard lock(mu);
      traced.push_back(address);
    }
    gate.Leave();
    MtrResult r;
    r.DestAddr = address;
    // Hop count from the last octet, so each target's series differ.
    const int hops = std::stoi(address.substr(address.rfind('.') + 1)) % 3 + 1;
    for (int ttl = 1; ttl <= hops; ++ttl) {
      IcmpHop hop;
      hop.Success = true;
      // Only the last hop carries the target's own address; the ones before it share one router
      // address.
      hop.AddressTo = ttl == hops ? address : "198.51.100.9";
      hop.TTL = ttl;
      hop.Snt = 2;
      r.Hops.push_back(hop);
    }
    return r;
  });
  MTRMetrics family(log.logger, {.resolver = resolver, .pool = testing::PoolHere()},
                    {.run = trace, .cache_clock = [&] { return now; }});
  testing::CollectNow(family, &config);

  EXPECT_EQ(gate.peak(), 12u);
  EXPECT_EQ(traced.size(), 12u);
  std::vector<std::string> want_log;
  for (int i = 0; i < 12; ++i) {
    if (i == 5) {
      want_log.push_back(
          "level=WARN msg=\"Failed to resolve target\" host=nx.test "
          "error=\"resolving target: lookup nx.test: Domain name not found\"\n");
    }
    want_log.push_back("level=DEBUG msg=\"Executing MTR\" target=m" + std::to_string(i) +
                       " ip=192.0.2." + std::to_string(i + 1) + "\n");
  }
  want_log.push_back("level=DEBUG msg=\"Using cached MTR result\" target=m0 ip=192.0.2.1\n");
  EXPECT_THAT(log.lines, ElementsAreArray(want_log));

  const Series got = Collected(family);
  // The twelve traced targets plus the unresolved one and the repeat; a target counts even if no
  // trace was run for it.
  EXPECT_EQ(got.at("mtr_targets{}"), 14);
  for (int i = 0; i < 12; ++i) {
    const std::string addr = "192.0.2." + std::to_string(i + 1);
    // The last octet is i + 1, so this is the same formula as in the fake trace.
    EXPECT_EQ(got.at("mtr_hops{m" + std::to_string(i) + "," + addr + "}"), (i + 1) % 3 + 1) << addr;
  }
}

TEST(HTTPConcurrency, UpIsTheLastTargetsOutcomeWhicheverFinishesLast) {
  // The last target's request returns first, the first target's last.
  constexpr size_t kTargets = 32;
  // Run with both outcomes, so neither "any target succeeded" nor "all succeeded" could pass for
  // the rule being tested.
  for (const bool last_ok : {false, true}) {
    SCOPED_TRACE(last_ok);
    NetworkConfig config;
    std::map<std::string, size_t> rank;
    for (size_t i = 0; i < kTargets; ++i) {
      const std::string url = "http://h" + std::to_string(i) + ".test/";
      rank[url] = i;
      config.Targets.push_back(MakeTarget("g" + std::to_string(i), url, "HTTPGet"));
    }
    // A target of another type, which must not be counted in http_get_targets.
    config.Targets.insert(config.Targets.begin() + 2, MakeTarget("icmp", "192.0.2.1", "ICMP"));
    const size_t last = kTargets - 1;

    ReverseFinish finish(kTargets);
    std::vector<std::jthread> exchanges;
    const ProbeContext context{.pool = testing::PoolHere()};
    HTTPMetrics family(nullptr, context, {.get = [&](const std::string& url, HttpGetDone done) {
      const size_t r = rank.at(url);
      // The request returns at once and the answer comes later from its own thread, so `done` is
      // moved into that thread along with copies of the rank and the expected outcome.
      exchanges.emplace_back([&finish, r, last, last_ok, done = std::move(done)] {
        finish.Run(r);
        // Every target but the last has the other outcome.
        if ((r == last) == last_ok) {
          done(HttpAnswer{200 + static_cast<long>(r), static_cast<int64_t>(r)}, 1ms);
        } else {
          done(std::unexpected(Error("refused")), 1ms);
        }
      });
    }});
    testing::CollectNow(family, &config);
    // Destroying a jthread joins it, so every exchange has ended before the order and the series
    // are read.
    exchanges.clear();

    EXPECT_EQ(finish.order().front(), last);
    EXPECT_EQ(finish.order().back(), 0u);
    const Series got = Collected(family);
    EXPECT_EQ(got.at("http_get_up{}"), last_ok ? 1 : 0);
    EXPECT_EQ(got.at("http_get_targets{}"), static_cast<double>(kTargets));
    for (const auto& [url, r] : rank) {
      // With last_ok true only the last target succeeds; with false all the others do and the last
      // fails.
      const bool ok = (r == last) == last_ok;
      const std::string labels = "g" + std::to_string(r) + "," + url;
      EXPECT_EQ(got.at("http_get_status{" + labels + "}"), ok ? 200.0 + static_cast<double>(r) : 0);
      EXPECT_EQ(got.at("http_get_content_bytes{" + labels + "}"), ok ? static_cast<double>(r) : 0);
      // The time is published for refused requests as well, so its presence doesn't depend on the
      // outcome.
      EXPECT_TRUE(got.contains("http_get_seconds{" + labels + ",Total}"));
    }
    // Status, size and time for each of the 32 targets plus the two family-wide series: 98.
    EXPECT_EQ(got.size(), 3 * kTargets + 2);
  }
}

TEST(TCPConcurrency, ManyTargetsPublishAndLogAsTheWalk) {
  testing::LoopbackServer listening("");
  testing::RefusingPort refusing;
  ASSERT_NE(listening.port(), 0);
  ASSERT_NE(refusing.port(), 0);
  const std::string open = std::to_string(listening.port());
  const std::string closed = std::to_string(refusing.port());
  Logged log;
  auto resolver = std::make_shared<TableResolver>();
  resolver->names["empty.test"] = {};
  NetworkConfig config;
  // Kept apart because the failed port tests are logged after all resolution warnings, not between
  // them.
  std::vector<std::string> want_log, want_debug;
  Series want = {{"tcp_up{}", 1}, {"tcp_targets{}", 70}};
  for (int i = 0; i < 70; ++i) {
    const std::string name = "c" + std::to_string(i);
    Target t;
    t.Name = name;
    t.Type = "TCP";
    // Both remainders are odd, so of the 70 targets 14 don't resolve, 21 use the open port and the
    // 35 even ones use the closed one.
    if (i % 10 == 3 || i % 10 == 7) {
      t.Host = i % 10 == 3 ? "nx" + std::to_string(i) + ".test" : "empty.test";
      t.Port = "80";
      want_log.push_back("level=WARN msg=\"Failed to resolve target\" host=" + t.Host + " error=" +
                         (i % 10 == 3
                              ? "\"resolving target: lookup " + t.Host + ": Domain name not found\""
                              : "null") +
                         "\n");
      want["tcp_connection_status{" + name + "," + t.Host + ",unknown,,80}"] = 0;
    } else {
      t.Host = "127.0.0.1";
      t.Port = i % 2 ? open : closed;
      const std::string labels = name + ",127.0.0.1,127.0.0.1,," + t.Port;
      want["tcp_connection_status{" + labels + "}"] = i % 2 ? 1 : 0;
      // A negative value means that the series must exist but its time can't be known beforehand;
      // the final loop skips the comparison. Refused connections have no such series.
      if (i % 2) want["tcp_connection_seconds{" + labels + "}"] = -1;  // any value
      // Why a test failed follows the warnings, in configuration order.
      if (i % 2 == 0) {
        want_debug.push_back("level=DEBUG msg=\"Port test failed\" target=" + name +
                             " ip=127.0.0.1 error=\"connect: connection refused\"\n");
      }
    }
    config.Targets.push_back(std::move(t));
  }
  TCPMetrics family(log.logger, ProbeContext{testing::EngineHere(), resolver, testing::PoolHere()});
  testing::CollectNow(family, &config);
  want_log.insert(want_log.end(), want_debug.begin(), want_debug.end());

  EXPECT_THAT(log.lines, ElementsAreArray(want_log));
  const Series got = Collected(family);
  // Two family-wide series, 70 statuses and 21 connection times: 93.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(got.contains(key)) << key;
    if (value >= 0) {
      EXPECT_EQ(got.at(key), value) << key;
    }
  }
}

}  // namespace
}  // namespace reachmeter
