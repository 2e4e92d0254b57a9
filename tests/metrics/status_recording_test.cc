// The families keep each probe's outcome for the status page as it ends,
// and reading it back probes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics/families.h"
#include "metrics/status_board.h"
#include "support/collect_now.h"
#include "support/family_samples.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using ::testing::HasSubstr;
using testing::MakeTarget;
using ::testing::Not;

class FakeResolver : public testing::SerialResolver {
 public:
  Result<std::vector<std::string>> LookupIP(const std::string& host, Duration) override {
    if (auto ip = CanonicalIP(host)) return std::vector<std::string>{*ip};
    return MakeError("lookup " + host + ": Domain name not found");
  }
};

std::shared_ptr<const StructuredLogger> Quiet() {
  return std::make_shared<const StructuredLogger>([](std::string_view) {}, SlogLevel::kDebug);
}

const StatusRow& Row(const StatusSnapshot& s, StatusFamily f, const std::string& name,
                     const std::string& host, const std::string& address) {
  return s.rows[static_cast<size_t>(f)].at({name, host}).at(address);
}

TEST(StatusRecording, PingKeepsUpDownAndUnresolved) {
  auto board = std::make_shared<StatusBoard>();
  std::atomic<int> runs = 0;
  const ProbeContext context{.resolver = std::make_shared<FakeResolver>(),
                             .pool = testing::PoolHere()};
  PingMetrics ping(Quiet(), context,
                   {.run = [&](const std::string& host, const std::string& ip, Duration,
                               int64_t count, std::function<void(Result<PingResult>)> done) {
    ++runs;
    using std::chrono::milliseconds;
    if (ip == "192.0.2.1") {
      return done(
          PingResultOf(host, ip, count, {milliseconds(1), milliseconds(2), milliseconds(3)}));
    }
    if (ip == "192.0.2.3") return done(MakeError("sendto: network is unreachable"));
    done(PingResultOf(host, ip, count, {}));
  }});
  ping.SetStatusBoard(board);
  NetworkConfig cfg;
  cfg.Targets = {MakeTarget("up", "192.0.2.1", "ICMP"), MakeTarget("down", "192.0.2.2", "ICMP"),
                 MakeTarget("broken", "192.0.2.3", "ICMP+MTR"),
                 MakeTarget("nowhere", "nowhere.invalid", "ICMP")};
  testing::CollectNow(ping, &cfg);
  EXPECT_EQ(runs, 3);

  const auto s = board->Snapshot();
  const StatusRow& up = Row(s, StatusFamily::kPing, "up", "192.0.2.1", "192.0.2.1");
  EXPECT_TRUE(up.up);
  EXPECT_EQ(up.loss, 0.0);
  EXPECT_EQ(up.best, std::chrono::milliseconds(1));
  EXPECT_EQ(up.worst, std::chrono::milliseconds(3));
  EXPECT_NE(up.when, std::chrono::system_clock::time_point{});
  const StatusRow& down = Row(s, StatusFamily::kPing, "down", "192.0.2.2", "192.0.2.2");
  EXPECT_FALSE(down.up);
  EXPECT_EQ(down.loss, 1.0);
  EXPECT_EQ(Row(s, StatusFamily::kPing, "broken", "192.0.2.3", "192.0.2.3").reason,
            "sendto: network is unreachable");
  const StatusRow& nowhere = Row(s, StatusFamily::kPing, "nowhere", "nowhere.invalid", "");
  EXPECT_EQ(nowhere.reason, "resolving target: lookup nowhere.invalid: Domain name not found");

  ASSERT_EQ(s.failures.size(), 2u);
  std::map<std::string, std::string> reasons;
  for (const auto& f : s.failures) reasons[f.name] = f.reason;
  EXPECT_EQ(reasons["down"], "no answer");
  EXPECT_EQ(reasons["broken"], "sendto: network is unreachable");

  // Reading what is kept (as the page does) runs nothing; the next scrape
  // within the cache's life runs nothing either.
  (void)board->Snapshot();
  EXPECT_TRUE(ping.ContinuousStatus().empty());
  EXPECT_EQ(runs, 3);
}

TEST(StatusRecording, TracesKeepTheirHopsAndUnresolvedTargets) {
  auto board = std::make_shared<StatusBoard>();
  MTRMetrics mtr(
      Quiet(), {.resolver = std::make_shared<FakeResolver>(), .pool = testing::PoolHere()},
      {.run = testing::SyncTrace([](const std::string& address, Duration, int64_t, int64_t) {
        MtrResult r;
        r.DestAddr = address;
        IcmpHop silent;
        silent.TTL = 1;
        silent.AddressTo = "unknown";
        silent.Snt = 3;
        silent.SntFail = 3;
        silent.Loss = 1;
        IcmpHop last;
        last.TTL = 2;
        last.AddressTo = address;
        last.Snt = 3;
        last.AvgTime = std::chrono::milliseconds(2);
        r.Hops = {silent, last};
        return r;
      })});
  mtr.SetStatusBoard(board);
  NetworkConfig cfg;
  cfg.MTR.Count = 3;
  cfg.MTR.MaxHops = 4;
  cfg.Targets = {MakeTarget("path", "192.0.2.9", "MTR"),
                 MakeTarget("gone", "gone.invalid", "ICMP+MTR")};
  testing::CollectNow(mtr, &cfg);

  const auto s = board->Snapshot();
  const StatusTrace& trace = s.traces.at({"path", "192.0.2.9"});
  EXPECT_EQ(trace.host, "192.0.2.9");
  ASSERT_EQ(trace.hops.size(), 2u);
  EXPECT_EQ(trace.hops[0].host, "???");
  EXPECT_EQ(trace.hops[0].loss, 1.0);
  EXPECT_EQ(trace.hops[1].host, "192.0.2.9");
  EXPECT_EQ(trace.hops[1].avg, std::chrono::milliseconds(2));
  EXPECT_EQ(Row(s, StatusFamily::kMtr, "gone", "gone.invalid", "").reason,
            "resolving target: lookup gone.invalid: Domain name not found");
}

TEST(StatusRecording, GetFailuresShowNoPassword) {
  auto board = std::make_shared<StatusBoard>();
  const ProbeContext context{.resolver = std::make_shared<FakeResolver>(),
                             .pool = testing::PoolHere()};
  HTTPMetrics http(Quiet(), context,
                   {.get = [](const std::string& url, HttpGetDone done) {
    if (url.find("broken") != std::string::npos) {
      done(MakeError("GET " + url + ": connection refused"), std::chrono::milliseconds(1));
    } else {
      done(HttpAnswer{.status = 503, .content_length = 0}, std::chrono::milliseconds(5));
    }
  }});
  http.SetStatusBoard(board);
  NetworkConfig cfg;
  const std::string secret = "http://user:secret@broken.test/";
  cfg.Targets = {MakeTarget("site", secret, "HTTPGet"),
                 MakeTarget("busy", "http://busy.test/", "HTTPGet")};
  testing::CollectNow(http, &cfg);

  const auto s = board->Snapshot();
  const StatusRow& site = Row(s, StatusFamily::kHttpGet, "site", "http://user:xxxxx@broken.test/",
                              "http://user:xxxxx@broken.test/");
  EXPECT_FALSE(site.up);
  EXPECT_EQ(site.reason, "GET http://user:xxxxx@broken.test/: connection refused");
  const StatusRow& busy =
      Row(s, StatusFamily::kHttpGet, "busy", "http://busy.test/", "http://busy.test/");
  EXPECT_FALSE(busy.up);
  EXPECT_EQ(busy.http_status, 503);
  EXPECT_EQ(busy.elapsed, std::chrono::milliseconds(5));
  ASSERT_EQ(s.failures.size(), 2u);
  for (const auto& f : s.failures) EXPECT_THAT(f.reason + f.address, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace reachmeter
