// The binary in the lab's prober namespace at scale: a scrape of a thousand
// answering and two hundred silent addresses, scrapes that overlap with a
// slow target beside a fast one, and six hundred port tests with two hundred
// GETs (targets by name among them) in one scrape. How fast they are, and how
// the round trips compare with iputils ping's, is for bench/scale_bench.sh,
// bench/tcp_http_scrape_bench.sh and bench/rtt_ping_bench.sh to say.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/exposition_parse.h"
#include "support/service.h"
#include "support/support.h"
#include "support/wait.h"

namespace reachmeter::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

constexpr int kPort = 9118;

std::string Key(const std::string& name, const Labels& labels) {
  std::string key = name + "{";
  for (const auto& [k, v] : labels) key += k + "=" + v + ",";
  return key + "}";
}

// The samples of a scrape by name and labels.
class Scrape {
 public:
  explicit Scrape(const std::string& text) {
    for (const Sample& s : ParseSamples(text)) values_[Key(s.name, s.labels)] = s.value;
  }
  std::optional<double> Value(const std::string& name, const Labels& labels) const {
    auto it = values_.find(Key(name, labels));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> values_;
};

std::string PingTarget(const std::string& name, const std::string& ip, const std::string& type) {
  return fmt::format("  - {{name: {}, host: \"{}\", type: {}}}\n", name, ip, type);
}

Labels PingLabels(const std::string& name, const std::string& ip) {
  return {{"name", name}, {"target", ip}, {"target_ip", ip}};
}

// A scrape, given all the time it takes short of a hang: how long it takes
// is for the benches to say.
HttpResponse ScrapeOf(const Service& svc) {
  HttpOptions options;
  options.timeout = 120s;
  return svc.Get("/metrics", {}, "GET", options);
}

// The largest number of threads a process had while this lived, sampled
// from /proc/PID/task.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid)
      : dir_("/proc/" + std::to_string(pid) + "/task"), thread_([this] {
          while (!stop_) {
            std::error_code ec;
            int n = 0;
            for (auto it = std::filesystem::directory_iterator(dir_, ec);
                 !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
              ++n;
            }
            max_ = std::max(max_.load(), n);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~ThreadSampler() { Stop(); }

  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return max_;
  }

 private:
  std::string dir_;
  std::atomic<bool> stop_{false};
  std::atomic<int> max_{0};
  std::thread thread_;
};

using ScaleLabE2E = testlab::LabTest;

TEST_F(ScaleLabE2E, ThousandAnsweringAndTwoHundredSilentAddressesInOneScrape) {
  const auto answering = lab().AnsweringAddrs(1000);
  const auto silent = lab().SilentAddrs(200);
  // A silent address after every fifth answering one.
  std::string targets;
  for (size_t i = 0; i < answering.size(); ++i) {
    targets += PingTarget("a" + std::to_string(i), answering[i], "ICMP");
    if (i % 5 == 4) targets += PingTarget("s" + std::to_string(i / 5), silent[i / 5], "ICMP");
  }
  Service svc(InLab(lab(), kPort, LabProbeConfig(targets)));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();

  // `ip netns exec` became the binary: its threads are the ones counted.
  const std::string pid = std::to_string(svc.child().pid());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/exe").filename(), "reachmeter");
  ThreadSampler threads(svc.child().pid());
  const HttpResponse r = ScrapeOf(svc);
  const int max_threads = threads.Stop();
  ASSERT_EQ(r.status, 200) << r.error;

  EXPECT_GT(max_threads, 0);
  EXPECT_LE(max_threads, 16);

  const Scrape scrape(r.body);
  EXPECT_EQ(scrape.Value("ping_targets", {}), 1200);
  std::vector<std::string> wrong;
  auto expect = [&](const std::string& name, const std::string& ip, double status, double loss) {
    const Labels labels = PingLabels(name, ip);
    const auto got_status = scrape.Value("ping_status", labels);
    const auto got_loss = scrape.Value("ping_loss_percent", labels);
    if (got_status != status || got_loss != loss) {
      wrong.push_back(fmt::format("{} {}: status {} loss {}", name, ip, got_status.value_or(-1),
                                  got_loss.value_or(-1)));
    }
  };
  for (size_t i = 0; i < answering.size(); ++i) expect("a" + std::to_string(i), answering[i], 1, 0);
  for (size_t i = 0; i < silent.size(); ++i) expect("s" + std::to_string(i), silent[i], 0, 1);
  EXPECT_THAT(wrong, IsEmpty());

  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

// Two scrapes at once, each probing a slow address (answered after 200 ms)
// and a fast one with pings and traces: nothing is lost, and no answer is
// timed as the other's. The routers keep their rate limits.
TEST_F(ScaleLabE2E, OverlappingScrapesKeepSlowAndFastApart) {
  const std::string slow = lab().Addr("slow"), fast = lab().Addr("target");
  ASSERT_FALSE(slow.empty()) << "the lab came up without its slow responder";
  Service svc(InLab(
      lab(), kPort,
      LabProbeConfig(PingTarget("slow", slow, "ICMP+MTR") + PingTarget("fast", fast, "ICMP+MTR"))));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();

  // The service has just started: nothing is cached, so each scrape waits
  // for the probes (its own, or the other's run of the same address).
  HttpResponse responses[2];
  std::latch start(2);
  std::vector<std::thread> scrapes;
  for (int i = 0; i < 2; ++i) {
    scrapes.emplace_back([&, i] {
      start.arrive_and_wait();
      responses[i] = ScrapeOf(svc);
    });
  }
  for (auto& t : scrapes) t.join();

  const std::vector<std::string> routers = {lab().Addr("r1"), lab().Addr("r2"), lab().Addr("r3")};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("scrape " + std::to_string(i));
    ASSERT_EQ(responses[i].status, 200) << responses[i].error;
    const Scrape scrape(responses[i].body);

    for (const auto& [name, ip] : {std::pair{"slow", slow}, std::pair{"fast", fast}}) {
      SCOPED_TRACE(name);
      const Labels labels = PingLabels(name, ip);
      EXPECT_EQ(scrape.Value("ping_status", labels), 1);
      EXPECT_EQ(scrape.Value("ping_loss_percent", labels), 0);
      auto rtt = [&](const char* type) {
        Labels typed = labels;
        typed["type"] = type;
        return scrape.Value("ping_rtt_seconds", typed).value_or(-1);
      };
      // The slow address answers after 200 ms: a fast answer timed as a
      // slow one's would reach that delay.
      if (ip == slow) {
        EXPECT_GE(rtt("best"), 0.2);
        EXPECT_LT(rtt("worst"), 1.0);
      } else {
        EXPECT_GT(rtt("best"), 0);
        EXPECT_LT(rtt("worst"), 0.2);
      }

      // Fast: r1, r2, r3, then the target. Slow: the target forwards, and
      // answers from its first address.
      std::vector<std::string> path = routers;
      if (ip == slow) path.push_back(fast);
      path.push_back(ip);
      EXPECT_EQ(scrape.Value("mtr_hops", {{"name", name}, {"target", ip}}),
                static_cast<double>(path.size()));
      for (size_t ttl = 1; ttl <= path.size(); ++ttl) {
        SCOPED_TRACE("TTL " + std::to_string(ttl));
        Labels hop = {{"name", name}, {"target", ip}, {"ttl", std::to_string(ttl)},
                      {"path", path[ttl - 1]}};
        auto typed = [&](const char* type) {
          Labels l = hop;
          l["type"] = type;
          return scrape.Value("mtr_rtt_seconds", l).value_or(-1);
        };
        EXPECT_EQ(typed("loss"), 0);
        if (path[ttl - 1] == slow) {
          EXPECT_GE(typed("best"), 0.2);
          EXPECT_LT(typed("worst"), 1.0);
        } else {
          EXPECT_GT(typed("best"), 0);
          EXPECT_LT(typed("worst"), 0.2);
        }
      }
    }
  }
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

// The lab's keep-alive HTTP server in the target node, on `ports`.
class Responder {
 public:
  Responder(const testlab::Lab& lab, const std::vector<int>& ports) {
    std::vector<std::string> argv = {FindProgram("ip"), "netns", "exec", lab.Namespace("t"),
                                     REACHMETER_HTTP_RESPONDER};
    for (int port : ports) argv.push_back(std::to_string(port));
    child_ = std::make_unique<ChildProcess>(argv, dir_.path());
  }
  ~Responder() { child_->Signal(SIGTERM); }
  bool WaitListening() {
    return WaitFor(5s, 50ms, [&] {
      return !child_->Running() || child_->Stdout().starts_with("listening\n");
    }) && child_->Running();
  }
  // Connections accepted on `port` so far.
  int Accepted(int port) const {
    const std::string out = child_->Stdout();
    const std::string line = "accepted " + std::to_string(port) + "\n";
    int n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
};

TEST_F(ScaleLabE2E, SixHundredPortTestsAndTwoHundredGetsInOneScrape) {
  constexpr uint16_t kTcpPort = 7001;
  constexpr uint16_t kHttpPort = 8080;
  Responder responder(lab(), {kTcpPort, kHttpPort});
  ASSERT_TRUE(responder.WaitListening());

  const auto answering = lab().AnsweringAddrs(500);
  const auto silent = lab().SilentAddrs(254);
  // Half the open ports and every GET by name, from the prober's hosts file:
  // the lookups run on the loop too, and take no thread of their own.
  std::string hosts;
  for (size_t i = 0; i < 150; ++i) hosts += fmt::format("{} o{}.lab\n", answering[i], i);
  for (size_t i = 0; i < 200; ++i) hosts += fmt::format("{} g{}.lab\n", answering[300 + i], i);
  {
    std::ofstream out(lab().HostsPath(), std::ios::app);
    out << hosts;
    ASSERT_TRUE(out.good());
  }
  auto open_host = [&](size_t i) { return i < 150 ? fmt::format("o{}.lab", i) : answering[i]; };
  auto get_url = [&](size_t i) { return fmt::format("http://g{}.lab:{}/ok", i, kHttpPort); };
  std::string targets;
  for (size_t i = 0; i < 300; ++i) {
    targets += fmt::format("  - {{name: o{}, host: \"{}\", port: \"{}\", type: TCP}}\n", i,
                           open_host(i), kTcpPort);
    targets += fmt::format("  - {{name: s{}, host: \"{}\", port: \"{}\", type: TCP}}\n", i,
                           silent[i % silent.size()], 7000 + i / silent.size());
  }
  for (size_t i = 0; i < 200; ++i) {
    targets += fmt::format("  - {{name: g{}, host: \"{}\", type: HTTPGet}}\n", i, get_url(i));
  }
  Service svc(InLab(lab(), kPort, LabProbeConfig(targets)));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();

  ThreadSampler threads(svc.child().pid());
  const HttpResponse r = ScrapeOf(svc);
  const HttpResponse again = ScrapeOf(svc);
  const int max_threads = threads.Stop();
  ASSERT_EQ(r.status, 200) << r.error;
  ASSERT_EQ(again.status, 200) << again.error;
  EXPECT_GT(max_threads, 0);
  EXPECT_LE(max_threads, 16);
  // The second scrape reuses the first one's connections.
  EXPECT_LE(responder.Accepted(kHttpPort), 210);

  for (const HttpResponse* scraped : {&r, &again}) {
    const Scrape scrape(scraped->body);
    std::vector<std::string> wrong;
    for (size_t i = 0; i < 300; ++i) {
      const Labels open{{"name", "o" + std::to_string(i)}, {"target", open_host(i)},
                        {"target_ip", answering[i]}, {"source_ip", ""},
                        {"port", std::to_string(kTcpPort)}};
      if (scrape.Value("tcp_connection_status", open) != 1) wrong.push_back("o" + std::to_string(i));
      const std::string ip = silent[i % silent.size()];
      const Labels closed{{"name", "s" + std::to_string(i)}, {"target", ip}, {"target_ip", ip},
                          {"source_ip", ""}, {"port", std::to_string(7000 + i / silent.size())}};
      if (scrape.Value("tcp_connection_status", closed) != 0) wrong.push_back("s" + std::to_string(i));
    }
    for (size_t i = 0; i < 200; ++i) {
      const Labels get{{"name", "g" + std::to_string(i)}, {"target", get_url(i)}};
      if (scrape.Value("http_get_status", get) != 200 ||
          scrape.Value("http_get_content_bytes", get) != 5) {
        wrong.push_back("g" + std::to_string(i));
      }
    }
    EXPECT_THAT(wrong, IsEmpty());
    EXPECT_EQ(scrape.Value("tcp_targets", {}), 600);
    EXPECT_EQ(scrape.Value("http_get_targets", {}), 200);
  }
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

TEST_F(ScaleLabE2E, RedirectChainOnOneServerTakesOneConnection) {
  Responder responder(lab(), {8081});
  ASSERT_TRUE(responder.WaitListening());
  const std::string url = fmt::format("http://{}:8081/r/3", lab().Addr("answering"));
  Service svc(InLab(
      lab(), kPort,
      LabProbeConfig(fmt::format("  - {{name: chain, host: \"{}\", type: HTTPGet}}\n", url))));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const HttpResponse r = ScrapeOf(svc);
  ASSERT_EQ(r.status, 200) << r.error;
  const Scrape scrape(r.body);
  EXPECT_EQ(scrape.Value("http_get_status", {{"name", "chain"}, {"target", url}}), 200);
  EXPECT_EQ(responder.Accepted(8081), 1);
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace reachmeter::testing
