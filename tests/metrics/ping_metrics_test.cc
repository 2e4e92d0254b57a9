/*
 * Checks the series and log lines that PingMetrics gives for scrapes and for continuous pinging,
 * all from scripted answers. Fixture hands the collector a resolver with canned replies, a cache
 * clock that the tests move by hand, and a runner that answers from a table. A test fills these
 * in, collects with a configuration, and reads the outcome through Collected, whose keys look like
 * name{label,label}. The collector keeps its cache and series between calls, so the scrapes within
 * one test build on each other and their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/families.h"
#include "support/collect_now.h"
#include "support/fake_transport.h"
#include "support/family_samples.h"
#include "support/probe_runs.h"
#include "support/wait.h"

namespace reachmeter {
namespace {

using std::chrono::milliseconds;
using testing::Collected;
using ::testing::HasSubstr;
using testing::Series;

// Literal addresses resolve to themselves and need no entry in `answers`; a name without an entry
// fails. An entry holding an empty list is a third case: the lookup succeeds but gives no address.
class FakeResolver : public testing::SerialResolver {
 public:
  std::map<std::string, Result<std::vector<std::string>>> answers;
  Result<std::vector<std::string>> LookupIP(const std::string& host, Duration) override {
    if (auto ip = CanonicalIP(host)) return std::vector<std::string>{*ip};
    auto it = answers.find(host);
    // FailuresAndFiltering matches this text inside the logged error, so the two must change
    // together.
    if (it == answers.end()) return MakeError("lookup " + host + ": Domain name not found");
    return it->second;
  }
};

// The callbacks given to `metrics` capture `this` and use the other members. `metrics` is declared
// last so that those members are built before it and destroyed after it.
struct Fixture {
  std::vector<std::string> lines;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  // Time stands still unless a test adds to it. Cache ages are therefore exact to the millisecond.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::mutex pinged_mu;
  std::vector<std::string> pinged;
  std::map<std::string, PingResult> results;  // by address; default: nothing answered
  // The runner of series on scrape; a test may replace it.
  PingMetrics::Runner run;
  // Its `.run` callback looks up the member `run` at call time. That is why `run` can be assigned
  // after `metrics` is built, and replaced later by a test.
  PingMetrics metrics;

  // Background pings run on `transport`, tasks run at once.
  explicit Fixture(testing::FakeTransport* transport = nullptr)
      : metrics(std::make_shared<const StructuredLogger>(
                    [this](std::string_view l) { lines.emplace_back(l); }, SlogLevel::kDebug),
                {.resolver = resolver, .pool = testing::PoolHere()},
                {.run = [this](auto&&... a) { run(std::forward<decltype(a)>(a)...); },
                 .cache_clock = [this] { return now; },
                 .transport = transport,
                 .post = [](std::function<void()> task) { task(); }}) {
    run = testing::SyncPing(
        [this](const std::string& host, const std::string& ip, Duration timeout, int64_t count) {
          // A series on scrape is three echoes with a timeout of 3 s, whatever the target. The
          // expected loss and sent counts below rest on that three.
          EXPECT_EQ(timeout, std::chrono::seconds(3));
          EXPECT_EQ(count, 3);
          {
            // Addresses of one scrape are pinged side by side.
            std::lock_guard lock(pinged_mu);
            // The order of entries depends on which ping gets here first, so tests compare the
            // size and not the sequence.
            pinged.push_back(ip);
          }
          // Read outside the lock while other pings may run: tests change `results` only between
          // scrapes, and find(), unlike operator[], inserts nothing for an unknown address.
          auto it = results.find(ip);
          if (it != results.end()) return it->second;
          return PingResultOf(host, ip, count, {});
        });
  }

  size_t CountLines(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

NetworkConfig Config(std::vector<Target> targets) {
  NetworkConfig c;
  c.Targets = std::move(targets);
  return c;
}

Target T(std::string name, std::string host, std::string type = "ICMP") {
  return testing::MakeTarget(std::move(name), std::move(host), std::move(type));
}

// One entry per echo in milliseconds, with nullopt for an echo that got no reply. The tests ping
// other addresses than this fixed one, and expect series labelled with the address that was
// pinged.
PingResult Answered(std::vector<std::optional<int>> ms) {
  return testing::PingAnswers("192.0.2.250", std::move(ms));
}

TEST(PingMetrics, PublishesStatistics) {
  Fixture f;
  f.resolver->answers["gw.lab"] = std::vector<std::string>{"192.0.2.1", "192.0.2.2"};
  f.results["192.0.2.1"] = Answered({10, 20, 30});
  f.results["192.0.2.2"] = Answered({std::nullopt, 15, std::nullopt});
  const NetworkConfig config = Config({T("gw", "gw.lab")});
  testing::CollectNow(f.metrics, &config);
  const Series s = Collected(f.metrics);

  // The brace stays open so that the latency keys can append their statistic as a last label.
  const std::string a = "{gw,gw.lab,192.0.2.1";
  const std::map<std::string, double> want = {
      {"ping_up{}", 1},
      {"ping_targets{}", 1},
      {"ping_status" + a + "}", 1},
      {"ping_rtt_seconds" + a + ",best}", 0.01},
      {"ping_rtt_seconds" + a + ",mean}", 0.02},
      {"ping_rtt_seconds" + a + ",worst}", 0.03},
      {"ping_rtt_seconds" + a + ",sum}", 0.06},
      {"ping_rtt_seconds" + a + ",sd}", 200000},
      {"ping_rtt_seconds" + a + ",usd}", 0.008164965},
      {"ping_rtt_seconds" + a + ",csd}", 0.01},
      {"ping_rtt_seconds" + a + ",range}", 0.02},
      {"ping_loss_percent" + a + "}", 0},
      {"ping_rtt_snt_count" + a + "}", 3},
      {"ping_rtt_snt_fail_count" + a + "}", 0},
      {"ping_rtt_snt_seconds" + a + "}", 0.06},
      {"ping_status{gw,gw.lab,192.0.2.2}", 1},
      {"ping_loss_percent{gw,gw.lab,192.0.2.2}", 0.6666666666666666},
      {"ping_rtt_snt_fail_count{gw,gw.lab,192.0.2.2}", 2},
  };
  // `want` is a subset: series that it doesn't list don't fail the test. The ASSERT comes first
  // because at() throws on a missing key.
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(s.contains(key)) << key;
    EXPECT_DOUBLE_EQ(s.at(key), value) << key;
  }
  EXPECT_EQ(f.CountLines("level=DEBUG msg=\"Executing PING\" target=gw ip=192.0.2.1"), 1u);
}

// Each result is written once every result before it in configuration order
// is, without waiting for the rest of the scrape.
TEST(PingMetrics, WritesEachResultOnceItsPredecessorsAreWritten) {
  Fixture f;
  std::mutex mu;
  std::map<std::string, std::function<void(Result<PingResult>)>> pending;
  // Keeps the callback instead of calling it, so each ping stays open until the test calls
  // answer() for its address.
  f.run = [&](const std::string&, const std::string& ip, Duration, int64_t,
              std::function<void(Result<PingResult>)> done) {
    std::lock_guard lock(mu);
    pending[ip] = std::move(done);
  };
  auto answer = [&](const std::string& ip) {
    std::function<void(Result<PingResult>)> done;
    {
      std::lock_guard lock(mu);
      // Moved out under the lock but called after it is released, because the callback runs
      // collector code and `mu` is not recursive. An address can be answered once, and at() throws
      // if its ping has not started.
      done = std::move(pending.at(ip));
    }
    done(MakeError("no answer from " + ip));
  };
  const NetworkConfig config =
      Config({T("a", "192.0.2.1"), T("b", "192.0.2.2"), T("c", "192.0.2.3")});
  std::promise<void> finished;
  // Collect is called directly because the answers come from this same thread afterwards; a call
  // that waited for the scrape to end would block here for good.
  f.metrics.Collect(&config, [&] { finished.set_value(); });
  // All three pings must be open before the first answer. This also shows that they run side by
  // side, as none has ended yet.
  ASSERT_TRUE(testing::WaitFor(std::chrono::seconds(30), milliseconds(1), [&] {
    std::lock_guard lock(mu);
    return pending.size() == 3;
  }));
  auto written = [&](const std::string& name, const std::string& ip) {
    return Collected(f.metrics).contains("ping_status{" + name + "," + ip + "," + ip + "}");
  };
  // b ends first but has to wait for a, its predecessor. Answering a then releases both.
  answer("192.0.2.2");
  answer("192.0.2.1");
  // a and b are written while c still runs; c only once it ends.
  ASSERT_TRUE(testing::WaitFor(std::chrono::seconds(30), milliseconds(1),
                               [&] { return written("b", "192.0.2.2"); }));
  // No wait is needed here: a comes before b, so once b is visible a must be too.
  EXPECT_TRUE(written("a", "192.0.2.1"));
  EXPECT_FALSE(written("c", "192.0.2.3"));
  answer("192.0.2.3");
  // Blocks until Collect reports the end of the scrape. `lines` has no lock, so it is read only
  // after this.
  finished.get_future().get();
  EXPECT_TRUE(written("c", "192.0.2.3"));
  // Their lines come in configuration order.
  std::vector<std::string> failed;
  for (const auto& l : f.lines) {
    if (l.find("msg=\"Ping failed\"") == std::string::npos) continue;
    failed.push_back(l.substr(l.find("target=")));
  }
  ASSERT_EQ(failed.size(), 3u);
  // The trailing space makes the match cover the whole target name.
  EXPECT_THAT(failed[0], HasSubstr("target=a "));
  EXPECT_THAT(failed[1], HasSubstr("target=b "));
  EXPECT_THAT(failed[2], HasSubstr("target=c "));
}

// The window is half open: at 14,999 ms the stored result is reused, at 15,000 ms the target is
// pinged again.
TEST(PingMetrics, CacheWithinFifteenSeconds) {
  Fixture f;
  f.results["192.0.2.1"] = Answered({10, 20, 30});
  const NetworkConfig config = Config({T("gw", "192.0.2.1")});
  testing::CollectNow(f.metrics, &config);
  ASSERT_EQ(f.pinged.size(), 1u);

  // A different answer makes a new run visible in the series: best stays 0.01 while the cache
  // serves, and becomes 0.04 after a fresh ping.
  f.results["192.0.2.1"] = Answered({40, 40, 40});
  f.now += milliseconds(14999);
  testing::CollectNow(f.metrics, &config);
  EXPECT_EQ(f.pinged.size(), 1u);
  EXPECT_EQ(f.CountLines("msg=\"Using cached PING result\" target=gw ip=192.0.2.1"), 1u);
  EXPECT_DOUBLE_EQ(Collected(f.metrics).at("ping_rtt_seconds{gw,192.0.2.1,192.0.2.1,best}"), 0.01);

  f.now += milliseconds(1);  // 15 s after the result was stored
  testing::CollectNow(f.metrics, &config);
  EXPECT_EQ(f.pinged.size(), 2u);
  EXPECT_DOUBLE_EQ(Collected(f.metrics).at("ping_rtt_seconds{gw,192.0.2.1,192.0.2.1,best}"), 0.04);

  // The key is per target name: another target on the same address pings anew.
  const NetworkConfig other = Config({T("gw2", "192.0.2.1")});
  // The clock has not moved since gw was pinged, so age can't explain the third ping.
  testing::CollectNow(f.metrics, &other);
  EXPECT_EQ(f.pinged.size(), 3u);
}

TEST(PingMetrics, CachedScrapesPublishAndLogAsTheFirst) {
  Fixture f;
  f.resolver->answers["gw.lab"] = std::vector<std::string>{"192.0.2.1"};
  size_t pinged = 0;
  f.run = [&](const std::string&, const std::string& ip, Duration, int64_t,
              std::function<void(Result<PingResult>)> done) {
    ++pinged;
    if (ip == "192.0.2.1") {
      done(Answered({10, 20, 30}));
    } else {
      done(std::unexpected(Error("no answer within 3s")));
    }
  };
  // Two targets that share a cached result under different hosts, and one down.
  const NetworkConfig config =
      Config({T("gw", "192.0.2.1"), T("gw", "gw.lab"), T("down", "192.0.2.9")});
  testing::CollectNow(f.metrics, &config);
  const Series first = Collected(f.metrics);
  for (int i = 1; i <= 2; ++i) {
    // Two steps of 1 s stay well inside the 15 s window, so neither scrape may run a ping.
    f.now += milliseconds(1000);
    testing::CollectNow(f.metrics, &config);
    EXPECT_EQ(Collected(f.metrics), first);
  }
  // Three targets but two runs: both gw targets have the same name and address and share one, and
  // the failure of `down` is cached as well.
  EXPECT_EQ(pinged, 2u);
  // Once per scrape, so a failure served from the cache is logged again.
  EXPECT_EQ(f.CountLines("msg=\"Ping failed\" target=down ip=192.0.2.9"), 3u);
  EXPECT_DOUBLE_EQ(first.at("ping_rtt_seconds{gw,gw.lab,192.0.2.1,best}"), 0.01);

  // A reload that changes a target's host publishes the cached result under it.
  f.resolver->answers["gw2.lab"] = std::vector<std::string>{"192.0.2.1"};
  const NetworkConfig reloaded =
      Config({T("gw", "gw2.lab"), T("gw", "gw.lab"), T("down", "192.0.2.9")});
  // The clock is not moved, so the stored result is still valid; the host is not part of its key,
  // and the series takes the host from the new configuration.
  testing::CollectNow(f.metrics, &reloaded);
  EXPECT_EQ(pinged, 2u);
  EXPECT_DOUBLE_EQ(Collected(f.metrics).at("ping_rtt_seconds{gw,gw2.lab,192.0.2.1,best}"), 0.01);
}

// ICMP+MTR counts as a ping target, while lower-case icmp and plain MTR do not. The two targets
// without an address still count, which makes ping_targets 3, and they get status 0 with the
// address label "unknown".
TEST(PingMetrics, FailuresAndFiltering) {
  Fixture f;
  // A lookup that succeeds with no address. It is logged like a failed one, but with error=null.
  f.resolver->answers["empty.lab"] = std::vector<std::string>{};
  // Only the IPv6 address is pinged, and the series fails: nothing answered.
  f.run = [](const std::string&, const std::string& ip, Duration, int64_t,
              std::function<void(Result<PingResult>)> done) {
    EXPECT_EQ(ip, "2001:db8::1");
    done(std::unexpected(Error("no answer within 3s")));
  };
  const NetworkConfig config = Config({
      T("nx", "nx.lab"),
      T("none", "empty.lab"),
      T("v6", "2001:db8::1", "ICMP+MTR"),
      T("lower", "192.0.2.9", "icmp"),
      T("mtr", "192.0.2.9", "MTR"),
  });
  testing::CollectNow(f.metrics, &config);
  const Series s = Collected(f.metrics);

  EXPECT_EQ(s.at("ping_targets{}"), 3);
  EXPECT_EQ(s.at("ping_status{nx,nx.lab,unknown}"), 0);
  EXPECT_EQ(s.at("ping_status{none,empty.lab,unknown}"), 0);
  EXPECT_EQ(s.at("ping_status{v6,2001:db8::1,2001:db8::1}"), 0);
  EXPECT_EQ(s.at("ping_loss_percent{v6,2001:db8::1,2001:db8::1}"), 1);
  // The runner returned an error and no echo data, yet the series is published as three echoes
  // sent and three lost.
  EXPECT_EQ(s.at("ping_rtt_snt_count{v6,2001:db8::1,2001:db8::1}"), 3);
  EXPECT_EQ(s.at("ping_rtt_snt_fail_count{v6,2001:db8::1,2001:db8::1}"), 3);
  EXPECT_EQ(s.at("ping_rtt_snt_seconds{v6,2001:db8::1,2001:db8::1}"), 0);
  for (const auto& [key, value] : s) {
    // ping_rtt_snt_seconds does not contain this substring, so its zero value checked above is
    // allowed.
    EXPECT_THAT(key, ::testing::Not(HasSubstr("rtt_seconds"))) << "no latency without an answer";
    EXPECT_THAT(key, ::testing::Not(HasSubstr("192.0.2.9")));
  }
  EXPECT_EQ(f.CountLines("level=WARN msg=\"Failed to resolve target\" host=nx.lab "
                         "error=\"resolving target: lookup nx.lab: Domain name not found\""),
            1u);
  EXPECT_EQ(f.CountLines("level=WARN msg=\"Failed to resolve target\" host=empty.lab error=null"),
            1u);
  // Why the series failed is in the debug log.
  EXPECT_EQ(f.CountLines("level=DEBUG msg=\"Ping failed\" target=v6 ip=2001:db8::1 "
                         "error=\"no answer within 3s\""),
            1u);
}

// A run without any answer replaces status, loss and counts but leaves the latency series alone:
// mean stays 0.02 from the first run next to a loss of 1.
TEST(PingMetrics, FailedRunKeepsEarlierLatency) {
  Fixture f;
  f.results["192.0.2.1"] = Answered({10, 20, 30});
  const NetworkConfig config = Config({T("gw", "192.0.2.1")});
  testing::CollectNow(f.metrics, &config);
  f.results["192.0.2.1"] = Answered({std::nullopt, std::nullopt, std::nullopt});
  // Exactly the cache window, so the second scrape pings again instead of reusing the good result.
  f.now += std::chrono::seconds(15);
  testing::CollectNow(f.metrics, &config);
  const Series s = Collected(f.metrics);
  EXPECT_EQ(s.at("ping_status{gw,192.0.2.1,192.0.2.1}"), 0);
  EXPECT_EQ(s.at("ping_loss_percent{gw,192.0.2.1,192.0.2.1}"), 1);
  EXPECT_DOUBLE_EQ(s.at("ping_rtt_seconds{gw,192.0.2.1,192.0.2.1,mean}"), 0.02);
  EXPECT_EQ(s.at("ping_rtt_snt_fail_count{gw,192.0.2.1,192.0.2.1}"), 3);
}

// A null configuration stops the scrape before even ping_up is written, with one warning. An empty
// configuration is a valid one and gives ping_up 1 and ping_targets 0.
TEST(PingMetrics, NilConfigWritesNothing) {
  Fixture f;
  testing::CollectNow(f.metrics, nullptr);
  EXPECT_TRUE(Collected(f.metrics).empty());
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_THAT(f.lines[0], HasSubstr("level=WARN msg=\"ICMP config is nil\"\n"));

  const NetworkConfig empty;
  testing::CollectNow(f.metrics, &empty);
  const Series s = Collected(f.metrics);
  EXPECT_EQ(s.at("ping_up{}"), 1);
  EXPECT_EQ(s.at("ping_targets{}"), 0);
}

TEST(PingMetrics, ContinuousPingingPublishesWithoutProbingOnScrape) {
  testing::FakeTransport transport([](const EchoRequest& r) -> Result<IcmpResult> {
    if (r.destination == "192.0.2.9") return MakeError("no answer within 3s");
    return IcmpResult{MatchKind::kEchoReply, r.destination, milliseconds(4)};
  });
  Fixture f(&transport);
  f.resolver->answers["gw.lab"] = std::vector<std::string>{"192.0.2.1", "192.0.2.2"};
  NetworkConfig config = Config({T("gw", "gw.lab"), T("quiet", "192.0.2.9"),
                                 T("nowhere", "nosuch.lab"), T("tcp", "192.0.2.3", "TCP")});
  config.ICMP.Continuous = true;
  config.ICMP.Interval = milliseconds(100);

  // Planning starts the background pings, so it must come before the transport's time is run
  // forward.
  testing::PlanNow(f.metrics, &config, *f.resolver);
  // 10 s holds 100 intervals of 100 ms. Stopping 1 ns short keeps out an echo due at exactly 10 s,
  // so the count is 100 and not 101.
  transport.RunFor(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
  testing::CollectNow(f.metrics, &config);
  Series s = Collected(f.metrics);
  EXPECT_TRUE(f.pinged.empty());  // no series of three on a scrape

  const std::string gw1 = "{gw,gw.lab,192.0.2.1}";
  EXPECT_EQ(s.at("ping_targets{}"), 3);
  EXPECT_EQ(s.at("ping_status" + gw1), 1);
  EXPECT_EQ(s.at("ping_loss_percent" + gw1), 0);
  EXPECT_DOUBLE_EQ(s.at("ping_rtt_seconds{gw,gw.lab,192.0.2.1,mean}"), 0.004);
  // The window: echoes of the last 15 s whose outcome is known.
  EXPECT_EQ(s.at("ping_rtt_snt_count" + gw1), 100);
  // Equal to the window's count because the whole run of 10 s fits into the 15 s window.
  EXPECT_EQ(s.at("ping_sent_total" + gw1), 100);
  EXPECT_EQ(s.at("ping_answered_total" + gw1), 100);
  EXPECT_TRUE(s.contains("ping_round_trip_seconds" + gw1));
  EXPECT_EQ(s.at("ping_answered_total{gw,gw.lab,192.0.2.2}"), 100);

  const std::string quiet = "{quiet,192.0.2.9,192.0.2.9}";
  EXPECT_EQ(s.at("ping_status" + quiet), 0);
  EXPECT_EQ(s.at("ping_loss_percent" + quiet), 1);
  EXPECT_EQ(s.at("ping_answered_total" + quiet), 0);
  EXPECT_GE(f.CountLines("msg=\"Ping failed\" target=quiet ip=192.0.2.9 error=\"no answer within 3s\""),
            1u);
  EXPECT_EQ(s.at("ping_status{nowhere,nosuch.lab,unknown}"), 0);

  // A reload that keeps a target keeps its counters; a removed one stops.
  NetworkConfig fewer = Config({T("gw", "gw.lab")});
  // Carries over Continuous and Interval; with the defaults, the reload would change more than the
  // list of targets.
  fewer.ICMP = config.ICMP;
  testing::PlanNow(f.metrics, &fewer, *f.resolver);
  transport.RunFor(std::chrono::seconds(1));
  s = Collected(f.metrics);
  // One more second adds about 10 echoes to the 100, with one left as slack. A counter that had
  // started over would be near 10.
  EXPECT_GE(s.at("ping_sent_total" + gw1), 109);
  EXPECT_FALSE(s.contains("ping_sent_total" + quiet));

  // Turned off: scrapes probe again, and the counters are gone.
  NetworkConfig off = fewer;
  off.ICMP.Continuous = false;
  testing::PlanNow(f.metrics, &off, *f.resolver);
  testing::CollectNow(f.metrics, &off);
  s = Collected(f.metrics);
  // The first entries in `pinged` in this test, one for each address of gw.
  EXPECT_EQ(f.pinged.size(), 2u);
  EXPECT_FALSE(s.contains("ping_sent_total" + gw1));
}

}  // namespace
}  // namespace reachmeter
