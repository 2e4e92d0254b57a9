// Drives the real binary inside the lab's prober namespace, so that its hosts
// file and resolver configuration apply, and scrapes it from there.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/exposition_parse.h"
#include "support/lab.h"
#include "support/service.h"
#include "support/support.h"

namespace reachmeter::testing {
namespace {

using ::reachmeter::testlab::Lab;
using ::reachmeter::testlab::LabTest;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The samples of a text exposition.
class Exposition {
 public:
  explicit Exposition(const std::string& text) : text_(text), samples_(ParseSamples(text)) {}

  // Samples of `name` whose labels include all of `want`.
  std::vector<Sample> Find(const std::string& name, const Labels& want = {}) const {
    std::vector<Sample> out;
    for (const auto& s : samples_) {
      if (s.name != name) continue;
      bool all = true;
      for (const auto& [k, v] : want) {
        auto it = s.labels.find(k);
        all = all && it != s.labels.end() && it->second == v;
      }
      if (all) out.push_back(s);
    }
    return out;
  }

  // The value of the one sample that matches, or nullopt when none or several do.
  std::optional<double> Value(const std::string& name, const Labels& want = {}) const {
    auto found = Find(name, want);
    if (found.size() != 1) return std::nullopt;
    return found[0].value;
  }

  // Every sample of the metrics whose names start with `prefix`, sorted.
  std::vector<Sample> Family(const std::string& prefix) const {
    std::vector<Sample> out;
    for (const auto& s : samples_) {
      if (s.name.starts_with(prefix)) out.push_back(s);
    }
    std::ranges::sort(out, [](const Sample& a, const Sample& b) {
      return std::tie(a.name, a.labels, a.value) < std::tie(b.name, b.labels, b.value);
    });
    return out;
  }

  // The lines of one family, for failure messages.
  std::string Lines(const std::string& prefix) const {
    std::istringstream lines(text_);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) out += line + "\n";
    }
    return out;
  }

 private:
  std::string text_;
  std::vector<Sample> samples_;
};

// One counter of the IcmpMsg lines of a node's /proc/net/snmp ("InType8",
// "OutType11"); 0 while the node has seen no such message, -1 on failure.
long IcmpMsgCounter(const Lab& lab, const std::string& node, const std::string& column,
                    const std::string& row = "IcmpMsg:") {
  auto r = lab.Exec(node, "cat /proc/net/snmp");
  if (r.status != 0) {
    ADD_FAILURE() << "reading /proc/net/snmp in " << node << ": " << r.output;
    return -1;
  }
  std::istringstream lines(r.output);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(row)) continue;
    std::istringstream words(line.substr(row.size()));
    rows.emplace_back();
    for (std::string w; words >> w;) rows.back().push_back(w);
  }
  if (rows.size() != 2) return 0;
  for (size_t i = 0; i < rows[0].size() && i < rows[1].size(); ++i) {
    if (rows[0][i] == column) return std::stol(rows[1][i]);
  }
  return 0;
}

// The binary in the prober namespace (through `wrapper`, such as a setpriv
// command line, when given) from one file that holds the settings and the
// probe configuration, logging at debug level.
ServiceOptions InProber(const Lab& lab, const std::string& probe_config, int port,
                        const std::vector<std::string>& wrapper = {}) {
  ServiceOptions options = InLab(lab, port, probe_config);
  options.log_settings = "  level: debug\n";
  options.max_size = "";
  options.launcher = wrapper;
  options.for_other_user = !wrapper.empty();
  return options;
}

// A request from inside the prober namespace, with room for a scrape that
// waits for unanswered echoes.
HttpResponse Request(const Service& svc, const std::string& path,
                     const std::string& method = "GET") {
  HttpOptions options;
  options.timeout = 60s;
  return svc.Get(path, {}, method, options);
}

Exposition Scrape(const Service& svc) {
  const HttpResponse r = Request(svc, "/metrics");
  EXPECT_EQ(r.status, 200) << r.error;
  return Exposition(r.body);
}

constexpr char kIntervals[] = R"(icmp:
  interval: 5s
mtr:
  interval: 5s
  timeout: 1s
  max-hops: 8
  count: 3
tcp:
  interval: 5s
http_get:
  interval: 5s
)";

std::string Target(const std::string& name, const std::string& host, const std::string& type,
                   const std::string& extra = "") {
  return "  - name: " + name + "\n    host: \"" + host + "\"\n    type: " + type + "\n" + extra;
}

using LabScrapeE2E = LabTest;

TEST_F(LabScrapeE2E, PingTargetsAndTheCache) {
  const std::string far = lab().Addr("target");
  const std::string quiet = lab().Addr("ignoring");
  Service svc(InProber(lab(),
                       std::string(kIntervals) + "targets:\n" + Target("far", far, "ICMP") +
                           Target("quiet", quiet, "ICMP") + Target("pair", "pair.lab", "ICMP") +
                           Target("nowhere", "nosuch.lab", "ICMP") +
                           Target("dual", "dual.lab", "ICMP"),
                       9118));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();

  const long t0 = IcmpMsgCounter(lab(), "t", "InType8");
  const long ti0 = IcmpMsgCounter(lab(), "ti", "InType8");
  const Exposition first = Scrape(svc);
  const long t1 = IcmpMsgCounter(lab(), "t", "InType8");
  const long ti1 = IcmpMsgCounter(lab(), "ti", "InType8");
  SCOPED_TRACE(first.Lines("ping_"));

  // 3 echoes to each IPv4 address: far, both of pair, the IPv4 one of dual.
  EXPECT_EQ(t1 - t0, 12);
  EXPECT_EQ(ti1 - ti0, 3);

  EXPECT_EQ(first.Value("ping_up"), 1);
  EXPECT_EQ(first.Value("ping_targets"), 5);

  const Labels far_labels = {{"name", "far"}, {"target", far}, {"target_ip", far}};
  EXPECT_EQ(first.Value("ping_status", far_labels), 1);
  EXPECT_EQ(first.Value("ping_loss_percent", far_labels), 0);
  EXPECT_EQ(first.Value("ping_rtt_snt_count", far_labels), 3);
  EXPECT_EQ(first.Value("ping_rtt_snt_fail_count", far_labels), 0);
  EXPECT_GT(first.Value("ping_rtt_snt_seconds", far_labels).value_or(0), 0);
  std::map<std::string, double> rtt;
  for (const auto& s : first.Find("ping_rtt_seconds", far_labels))
    rtt[s.labels.at("type")] = s.value;
  EXPECT_THAT(rtt, ::testing::SizeIs(8));
  for (const char* type : {"best", "mean", "worst", "sum", "sd", "usd", "csd", "range"}) {
    EXPECT_TRUE(rtt.contains(type)) << type;
  }
  // Veth round trips: well under a second, and ordered.
  EXPECT_GT(rtt["best"], 0);
  EXPECT_LE(rtt["best"], rtt["mean"]);
  EXPECT_LE(rtt["mean"], rtt["worst"]);
  EXPECT_LT(rtt["worst"], 1.0);

  const Labels quiet_labels = {{"name", "quiet"}, {"target", quiet}, {"target_ip", quiet}};
  EXPECT_EQ(first.Value("ping_status", quiet_labels), 0);
  EXPECT_EQ(first.Value("ping_loss_percent", quiet_labels), 1);
  EXPECT_EQ(first.Value("ping_rtt_snt_count", quiet_labels), 3);
  EXPECT_EQ(first.Value("ping_rtt_snt_fail_count", quiet_labels), 3);
  EXPECT_EQ(first.Value("ping_rtt_snt_seconds", quiet_labels), 0);
  EXPECT_THAT(first.Find("ping_rtt_seconds", {{"name", "quiet"}}), ::testing::IsEmpty());

  // Two addresses, two sets of series, one target.
  EXPECT_THAT(first.Find("ping_status", {{"name", "pair"}}), ::testing::SizeIs(2));
  for (const std::string& ip : {far, lab().Addr("answering")}) {
    const Labels pair = {{"name", "pair"}, {"target", "pair.lab"}, {"target_ip", ip}};
    EXPECT_EQ(first.Value("ping_status", pair), 1) << ip;
    EXPECT_EQ(first.Value("ping_loss_percent", pair), 0) << ip;
    EXPECT_THAT(first.Find("ping_rtt_seconds", pair), ::testing::SizeIs(8)) << ip;
  }

  EXPECT_EQ(first.Value("ping_status",
                        {{"name", "nowhere"}, {"target", "nosuch.lab"}, {"target_ip", "unknown"}}),
            0);
  for (const char* metric : {"ping_status", "ping_loss_percent", "ping_rtt_seconds"}) {
    EXPECT_THAT(first.Find(metric, {{"name", "nowhere"}}),
                ::testing::SizeIs(metric == std::string("ping_status") ? 1 : 0))
        << metric;
  }
  EXPECT_THAT(svc.child().Stderr(), HasSubstr("host=nosuch.lab"));

  const Labels dual4 = {{"name", "dual"}, {"target", "dual.lab"}, {"target_ip", far}};
  const Labels dual6 = {
      {"name", "dual"}, {"target", "dual.lab"}, {"target_ip", lab().Addr("target6")}};
  for (const Labels& dual : {dual4, dual6}) {
    SCOPED_TRACE(dual.at("target_ip"));
    EXPECT_EQ(first.Value("ping_status", dual), 1);
    EXPECT_EQ(first.Value("ping_loss_percent", dual), 0);
    EXPECT_EQ(first.Value("ping_rtt_snt_fail_count", dual), 0);
  }

  // Within 15 s: no echo leaves, the same values come back.
  const Exposition second = Scrape(svc);
  EXPECT_EQ(IcmpMsgCounter(lab(), "t", "InType8"), t1);
  EXPECT_EQ(IcmpMsgCounter(lab(), "ti", "InType8"), ti1);
  EXPECT_EQ(second.Family("ping_"), first.Family("ping_"));

  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

TEST_F(LabScrapeE2E, TcpTargets) {
  const std::string far = lab().Addr("target");
  const int open_port = 8080;
  int listener = -1;
  lab().RunIn("t", [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(open_port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
  });
  ASSERT_GE(listener, 0);

  const std::string prober = lab().Addr("prober");
  const std::string port = "    port: \"8080\"\n";
  Service svc(
      InProber(lab(),
               std::string(kIntervals) + "targets:\n" + Target("open", "target.lab", "TCP", port) +
                   Target("closed", far, "TCP", "    port: 8081\n") +
                   Target("silent", lab().Addr("blackhole"), "TCP", "    port: \"80\"\n") +
                   Target("sourced", far, "TCP", port + "    source_ip: " + prober + "\n") +
                   Target("foreign_source", far, "TCP", port + "    source_ip: " + far + "\n"),
               9118));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const Exposition scrape = Scrape(svc);
  SCOPED_TRACE(scrape.Lines("tcp_"));

  EXPECT_EQ(scrape.Value("tcp_up"), 1);
  EXPECT_EQ(scrape.Value("tcp_targets"), 5);

  struct Case {
    std::string name, target, source_ip, port;
    double status;
  };
  const std::vector<Case> cases = {
      {"open", "target.lab", "", "8080", 1},
      {"closed", far, "", "8081", 0},
      {"silent", lab().Addr("blackhole"), "", "80", 0},
      {"sourced", far, prober, "8080", 1},
      // An address the prober does not have: the bind fails, so does the test.
      {"foreign_source", far, far, "8080", 0},
  };
  for (const auto& c : cases) {
    const std::string ip = c.name == "silent" ? lab().Addr("blackhole") : far;
    const Labels labels = {{"name", c.name},
                           {"target", c.target},
                           {"target_ip", ip},
                           {"source_ip", c.source_ip},
                           {"port", c.port}};
    EXPECT_EQ(scrape.Value("tcp_connection_status", labels), c.status) << c.name;
    auto seconds = scrape.Find("tcp_connection_seconds", labels);
    if (c.status == 1) {
      ASSERT_EQ(seconds.size(), 1u) << c.name;
      EXPECT_GT(seconds[0].value, 0) << c.name;
      // Within the port test's 3 s time-out, or it would have failed.
      EXPECT_LT(seconds[0].value, 3) << c.name;
    } else {
      EXPECT_THAT(seconds, ::testing::IsEmpty()) << c.name;
    }
  }

  // The two successful tests reached the listener, both from the prober.
  std::vector<std::string> peers;
  for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    peers.emplace_back(text);
    ::close(fd);
  }
  ::close(listener);
  EXPECT_THAT(peers, ::testing::ElementsAre(prober, prober));

  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

TEST_F(LabScrapeE2E, TraceOfTheFarTargetAndItsCache) {
  const std::string far = lab().Addr("target");
  const std::string config =
      std::string(kIntervals) + "targets:\n" + Target("far", far, "ICMP+MTR");
  const std::vector<std::string> path = {lab().Addr("r1"), lab().Addr("r2"), lab().Addr("r3"), far};
  {
    Service svc(InProber(lab(), config, 9118));
    ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();

    const long r1_before = IcmpMsgCounter(lab(), "r1", "OutType11");
    const Exposition first = Scrape(svc);
    const long r1_after = IcmpMsgCounter(lab(), "r1", "OutType11");
    const long t_after = IcmpMsgCounter(lab(), "t", "InType8");
    SCOPED_TRACE(first.Lines("mtr_") + first.Lines("ping_"));

    // One time exceeded report per probe at TTL 1.
    EXPECT_EQ(r1_after - r1_before, 3);

    // Both families take the target.
    EXPECT_EQ(first.Value("ping_targets"), 1);
    EXPECT_EQ(first.Value("ping_status", {{"name", "far"}, {"target_ip", far}}), 1);
    EXPECT_EQ(first.Value("mtr_up"), 1);
    EXPECT_EQ(first.Value("mtr_targets"), 1);
    EXPECT_EQ(first.Value("mtr_hops", {{"name", "far"}, {"target", far}}), 4);
    for (size_t i = 0; i < path.size(); ++i) {
      const std::string ttl = std::to_string(i + 1);
      const Labels hop = {{"name", "far"}, {"target", far}, {"ttl", ttl}};
      auto loss = first.Find("mtr_rtt_seconds", {{"name", "far"}, {"ttl", ttl}, {"type", "loss"}});
      ASSERT_EQ(loss.size(), 1u) << "ttl " << ttl;
      EXPECT_EQ(loss[0].labels.at("path"), path[i]) << "ttl " << ttl;
      EXPECT_EQ(loss[0].value, 0) << "ttl " << ttl;
      Labels answered = hop;
      answered["path"] = path[i];
      EXPECT_THAT(first.Find("mtr_rtt_seconds", answered), ::testing::SizeIs(10)) << "ttl " << ttl;
      EXPECT_EQ(first.Value("mtr_rtt_snt_count", answered), 3) << "ttl " << ttl;
      EXPECT_EQ(first.Value("mtr_rtt_snt_fail_count", answered), 0) << "ttl " << ttl;
    }
    EXPECT_THAT(first.Find("mtr_rtt_seconds", {{"ttl", "5"}}), ::testing::IsEmpty());

    // Within 30 s (and 15 s): no trace and no ping, the same values.
    const Exposition second = Scrape(svc);
    EXPECT_EQ(IcmpMsgCounter(lab(), "r1", "OutType11"), r1_after);
    EXPECT_EQ(IcmpMsgCounter(lab(), "t", "InType8"), t_after);
    EXPECT_EQ(second.Family("mtr_"), first.Family("mtr_"));
    EXPECT_EQ(second.Family("ping_"), first.Family("ping_"));
    EXPECT_EQ(svc.Stop(), std::optional<int>(0));
  }

  // A fresh service (empty cache) behind a router that forwards but never answers.
  ASSERT_TRUE(lab().Silence("r2"));
  Service svc(InProber(lab(), config, 9119));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const Exposition scrape = Scrape(svc);
  SCOPED_TRACE(scrape.Lines("mtr_"));
  EXPECT_EQ(scrape.Value("mtr_hops", {{"name", "far"}, {"target", far}}), 4);
  const std::vector<std::string> silenced = {path[0], "unknown", path[2], path[3]};
  for (size_t i = 0; i < silenced.size(); ++i) {
    const std::string ttl = std::to_string(i + 1);
    auto loss = scrape.Find("mtr_rtt_seconds", {{"name", "far"}, {"ttl", ttl}, {"type", "loss"}});
    ASSERT_EQ(loss.size(), 1u) << "ttl " << ttl;
    EXPECT_EQ(loss[0].labels.at("path"), silenced[i]) << "ttl " << ttl;
    EXPECT_EQ(loss[0].value, i == 1 ? 1 : 0) << "ttl " << ttl;
  }
  // Only answered hops have send counts.
  EXPECT_THAT(scrape.Find("mtr_rtt_snt_count", {{"ttl", "2"}}), ::testing::IsEmpty());
  EXPECT_EQ(scrape.Value("ping_status", {{"name", "far"}, {"target_ip", far}}), 1);
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

// Continuous pinging sees what happens between two scrapes: an outage of
// 3 s at 100 ms is 30 lost echoes, and an address that answered throughout
// lost none.
TEST_F(LabScrapeE2E, ContinuousPingCountsAnOutageBetweenScrapes) {
  const std::string far = lab().Addr("target");
  const std::string near = lab().Addr("r3");
  const std::string config = R"(icmp:
  interval: 100ms
  continuous: true
mtr:
  interval: 5s
tcp:
  interval: 5s
http_get:
  interval: 5s
targets:
)" + Target("far", far, "ICMP") + Target("near", near, "ICMP");
  Service svc(InProber(lab(), config, 9118));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  std::this_thread::sleep_for(2s);  // the plan starts within a second

  const Exposition first = Scrape(svc);
  ASSERT_EQ(lab().Exec("t", "sysctl -qw net.ipv4.icmp_echo_ignore_all=1").status, 0);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(lab().Exec("t", "sysctl -qw net.ipv4.icmp_echo_ignore_all=0").status, 0);
  std::this_thread::sleep_for(4s);  // the last unanswered echoes time out
  const Exposition second = Scrape(svc);
  SCOPED_TRACE(second.Lines("ping_"));

  auto increase = [&](const std::string& metric, const std::string& name) {
    const Labels labels = {{"name", name}};
    return second.Value(metric, labels).value_or(-1) - first.Value(metric, labels).value_or(-1);
  };
  auto lost = [&](const std::string& name) {
    return increase("ping_sent_total", name) - increase("ping_answered_total", name);
  };
  EXPECT_GT(first.Value("ping_sent_total", {{"name", "far"}}).value_or(0), 5);
  EXPECT_NEAR(increase("ping_sent_total", "far"), 70, 5);  // 7 s at 100 ms
  EXPECT_NEAR(lost("far"), 30, 3);
  EXPECT_EQ(lost("near"), 0);
  EXPECT_NEAR(increase("ping_sent_total", "near"), 70, 5);

  // The gauges tell of the last 15 s, outage included; no scrape pinged.
  const Labels far_labels = {{"name", "far"}, {"target", far}, {"target_ip", far}};
  EXPECT_EQ(second.Value("ping_status", far_labels), 1);
  const double loss = second.Value("ping_loss_percent", far_labels).value_or(-1);
  EXPECT_GT(loss, 0.2);
  EXPECT_LT(loss, 0.5);
  EXPECT_EQ(second.Value("ping_loss_percent", {{"name", "near"}}), 0);

  // Every answered echo is in the histogram, in buckets that add up.
  EXPECT_EQ(second.Value("ping_round_trip_seconds_count", {{"name", "near"}}),
            second.Value("ping_answered_total", {{"name", "near"}}));
  EXPECT_EQ(second.Value("ping_round_trip_seconds_bucket", {{"name", "near"}, {"le", "+Inf"}}),
            second.Value("ping_answered_total", {{"name", "near"}}));
  EXPECT_GT(second.Value("ping_round_trip_seconds_sum", {{"name", "near"}}).value_or(0), 0);

  // A reload that keeps the targets keeps their counts going.
  ASSERT_EQ(Request(svc, "/-/reload", "POST").status, 200);
  std::this_thread::sleep_for(2s);
  const Exposition third = Scrape(svc);
  const double sent = second.Value("ping_sent_total", {{"name", "near"}}).value_or(-1);
  EXPECT_GE(third.Value("ping_sent_total", {{"name", "near"}}).value_or(-1), sent + 10);
  EXPECT_EQ(third.Value("ping_sent_total", {{"name", "near"}}),
            third.Value("ping_answered_total", {{"name", "near"}}));
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

// Twenty traces of one scrape through the same three routers, which keep the
// kernel's ICMP error limits (a burst of 6 reports to us, then one a
// second): 200 probes a router at count 10, where it answers about 11 before
// the traces must end. Only what the routers answer is sent, and a router's
// answers are shared among the traces that provably cross it, so no hop
// reads loss the network did not have. With `silent` set, that router
// forwards without ever answering: its hop still reads all its probes lost.
void ExpectSharedRoutersReadTheirTrueLoss(const Lab& lab, const std::string& silent) {
  ASSERT_TRUE(lab.SetIcmpRateLimit(true));
  if (!silent.empty()) {
    ASSERT_TRUE(lab.Silence(silent));
  }
  std::string config = R"(icmp:
  interval: 5s
mtr:
  interval: 5s
  timeout: 1s
  max-hops: 8
  count: 10
tcp:
  interval: 5s
http_get:
  interval: 5s
targets:
)";
  const std::vector<std::string> dests = lab.AnsweringAddrs(20);
  for (size_t i = 0; i < dests.size(); ++i) {
    config += Target("m" + std::to_string(i), dests[i], "MTR");
  }
  const std::vector<std::string> nodes = {"r1", "r2", "r3"};
  Service svc(InProber(lab, config, 9118));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();

  std::vector<long> reports;
  std::vector<long> limited;
  for (const std::string& node : nodes) {
    reports.push_back(IcmpMsgCounter(lab, node, "OutType11"));
    limited.push_back(IcmpMsgCounter(lab, node, "OutRateLimitHost", "Icmp:"));
  }
  const Exposition scrape = Scrape(svc);
  SCOPED_TRACE(scrape.Lines("mtr_rtt_snt_") + scrape.Lines("mtr_hops"));
  std::string silent_ttl;

  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string router = lab.Addr(nodes[i]);
    const std::string ttl = std::to_string(i + 1);
    SCOPED_TRACE(nodes[i]);
    // We asked no router for more than it answers.
    EXPECT_EQ(IcmpMsgCounter(lab, nodes[i], "OutRateLimitHost", "Icmp:"), limited[i]);
    if (nodes[i] == silent) {
      silent_ttl = ttl;
      for (const std::string& dest : dests) {
        const auto loss =
            scrape.Find("mtr_rtt_seconds", {{"target", dest}, {"ttl", ttl}, {"type", "loss"}});
        ASSERT_EQ(loss.size(), 1u) << dest;
        EXPECT_EQ(loss[0].labels.at("path"), "unknown") << dest;
        EXPECT_EQ(loss[0].value, 1) << dest;
      }
      continue;
    }
    // Each trace that learned the router has up to count answers, and
    // together they have at least what the router sent: its answers are
    // shared.
    double published = 0;
    int learned = 0;
    for (const std::string& dest : dests) {
      const auto snt = scrape.Value("mtr_rtt_snt_count", {{"target", dest}, {"ttl", ttl}});
      if (!snt) continue;
      ++learned;
      published += *snt;
      EXPECT_LE(*snt, 10) << dest;
      EXPECT_EQ(scrape.Value("mtr_rtt_snt_fail_count", {{"target", dest}, {"ttl", ttl}}), 0)
          << dest;
      EXPECT_EQ(scrape.Find("mtr_rtt_snt_count", {{"target", dest}, {"ttl", ttl}})[0].labels.at(
                    "path"),
                router)
          << dest;
    }
    const long sent = IcmpMsgCounter(lab, nodes[i], "OutType11") - reports[i];
    EXPECT_GE(learned, 5);
    // At the first router every trace's hop is provably the same; deeper,
    // only among traces that also learned every router before it.
    EXPECT_GE(published, static_cast<double>(sent));
    if (i == 0) {
      EXPECT_GT(published, static_cast<double>(sent));
    }
  }
  // Every hop of every trace reads no loss but the silent router's.
  for (const std::string& dest : dests) {
    EXPECT_EQ(scrape.Value("mtr_hops", {{"target", dest}}), 4) << dest;
    for (const Sample& loss : scrape.Find("mtr_rtt_seconds", {{"target", dest}, {"type", "loss"}})) {
      const std::string& ttl = loss.labels.at("ttl");
      if (ttl == silent_ttl) continue;
      EXPECT_EQ(loss.value, 0) << dest << " ttl " << ttl << " " << loss.labels.at("path");
    }
  }
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

TEST_F(LabScrapeE2E, TracesThroughSharedRateLimitingRoutersReadNoLoss) {
  ExpectSharedRoutersReadTheirTrueLoss(lab(), "");
}

TEST_F(LabScrapeE2E, SilentRouterAmongSharedRoutersReadsItsLoss) {
  ExpectSharedRoutersReadTheirTrueLoss(lab(), "r2");
}

// Continuous traces through routers that rate-limit their time exceeded
// reports (the kernel's default): eight traces of 3 probes a hop spread over
// 30 s stay within what the routers send, and read no loss. The same eight in
// one scrape's burst would ask each router for 24 reports at once.
TEST_F(LabScrapeE2E, ContinuousTracesStayWithinTheRoutersBudgets) {
  ASSERT_TRUE(lab().SetIcmpRateLimit(true));
  std::string config = R"(icmp:
  interval: 5s
mtr:
  interval: 30s
  timeout: 1s
  max-hops: 6
  count: 3
  continuous: true
tcp:
  interval: 5s
http_get:
  interval: 5s
targets:
)";
  std::vector<std::string> dests;
  for (int i = 1; i <= 8; ++i) {
    dests.push_back("10.210.0." + std::to_string(i));
    config += Target("m" + std::to_string(i), dests.back(), "MTR");
  }
  Service svc(InProber(lab(), config, 9118));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();

  // The last trace starts about 26 s after the plan and takes a few seconds.
  std::optional<Exposition> scrape;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    scrape.emplace(Scrape(svc));
    if (scrape->Find("mtr_hops").size() == dests.size()) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(scrape);
  SCOPED_TRACE(scrape->Lines("mtr_hop_") + scrape->Lines("mtr_path"));
  ASSERT_EQ(scrape->Find("mtr_hops").size(), dests.size());
  const std::vector<std::string> routers = {lab().Addr("r1"), lab().Addr("r2"), lab().Addr("r3")};
  for (const std::string& dest : dests) {
    EXPECT_EQ(scrape->Value("mtr_hops", {{"target", dest}}), 4) << dest;
    for (size_t i = 0; i < routers.size(); ++i) {
      const Labels hop = {{"target", dest}, {"ttl", std::to_string(i + 1)}, {"path", routers[i]}};
      EXPECT_EQ(scrape->Value("mtr_hop_sent_total", hop), 3) << dest << " ttl " << i + 1;
      EXPECT_EQ(scrape->Value("mtr_hop_answered_total", hop), 3) << dest << " ttl " << i + 1;
      Labels loss = hop;
      loss["type"] = "loss";
      EXPECT_EQ(scrape->Value("mtr_rtt_seconds", loss), 0) << dest << " ttl " << i + 1;
    }
    EXPECT_EQ(scrape->Value("mtr_path_changes_total", {{"target", dest}}), 0) << dest;
  }
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

// A route switched while traces run: r3 starts to deliver one address of the
// far target's subnet itself, so the trace ends a hop earlier. The path
// changed once.
TEST_F(LabScrapeE2E, ContinuousTracesCountAPathChange) {
  const std::string dest = "10.210.0.9";
  const std::string config = R"(icmp:
  interval: 5s
mtr:
  interval: 2s
  timeout: 1s
  max-hops: 6
  count: 1
  continuous: true
tcp:
  interval: 5s
http_get:
  interval: 5s
targets:
)" + Target("moving", dest, "MTR");
  Service svc(InProber(lab(), config, 9118));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  auto wait_for_hops = [&](double hops) {
    std::optional<Exposition> scrape;
    for (int i = 0; i < 30; ++i) {
      scrape.emplace(Scrape(svc));
      if (scrape->Value("mtr_hops", {{"target", dest}}) == hops) break;
      std::this_thread::sleep_for(500ms);
    }
    return *scrape;
  };
  const Exposition before = wait_for_hops(4);
  EXPECT_EQ(before.Value("mtr_hops", {{"target", dest}}), 4);
  std::this_thread::sleep_for(2500ms);  // one more trace on the same path

  ASSERT_EQ(lab().Exec("r3", "ip route add local " + dest + "/32 dev lo").status, 0);
  Exposition after = wait_for_hops(3);
  std::this_thread::sleep_for(2500ms);  // and one more on the new one
  after = Scrape(svc);
  SCOPED_TRACE(after.Lines("mtr_"));
  EXPECT_EQ(after.Value("mtr_hops", {{"target", dest}}), 3);
  EXPECT_EQ(before.Value("mtr_path_changes_total", {{"target", dest}}), 0);
  EXPECT_EQ(after.Value("mtr_path_changes_total", {{"target", dest}}), 1);
  EXPECT_GE(after.Value("mtr_hop_answered_total", {{"ttl", "3"}, {"path", dest}}).value_or(0), 2);
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

// As user nobody: with CAP_NET_RAW (raw sockets), with no capability at all
// but a ping_group_range that admits every group (ICMP datagram sockets),
// and with neither. One router on the path never answers.
TEST_F(LabScrapeE2E, UnprivilegedUserWithRawOrDatagramSocketsOrNeither) {
  const std::string far = lab().Addr("target");
  const std::string far6 = lab().Addr("target6");
  const std::string config = std::string(kIntervals) + "targets:\n" +
                             Target("far", far, "ICMP+MTR") + Target("far6", far6, "ICMP+MTR");
  const Labels ping = {{"name", "far"}, {"target", far}, {"target_ip", far}};
  const Labels trace = {{"name", "far"}, {"target", far}};
  const Labels ping6 = {{"name", "far6"}, {"target", far6}, {"target_ip", far6}};
  const std::string warning =
      "Neither raw nor datagram ICMP sockets are available (listen ip4:icmp 0.0.0.0: socket: "
      "operation not permitted (raw), permission denied (datagram)): ping and MTR probes will "
      "report loss";
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  auto without_cap = nobody;
  without_cap.insert(without_cap.end(),
                     {"--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all"});
  auto with_cap = nobody;
  with_cap.insert(with_cap.end(), {"--inh-caps=+net_raw", "--ambient-caps=+net_raw"});
  auto ping_groups = [&](const char* range) {
    return lab().Exec("p", std::string("sysctl -qw net.ipv4.ping_group_range='") + range + "'");
  };

  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    const char* ping_group_range;
    const char* log_line;
  };
  const Case answering[] = {
      {"CAP_NET_RAW", with_cap, "1 0", "ICMP probes use raw sockets"},
      {"ping_group_range", without_cap, "0 2147483647", "ICMP probes use ICMP datagram sockets"},
  };
  // r2 forwards but never answers: its hop is unknown either way.
  ASSERT_TRUE(lab().Silence("r2"));
  int port = 9118;
  for (const Case& c : answering) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ping_groups(c.ping_group_range).status, 0);
    Service svc(InProber(lab(), config, port++, c.wrapper));
    ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
    EXPECT_THAT(ReadFile("/proc/" + std::to_string(svc.child().pid()) + "/status"),
                HasSubstr("Uid:\t65534\t65534\t65534\t65534"));
    const Exposition scrape = Scrape(svc);
    SCOPED_TRACE(scrape.Lines("mtr_") + scrape.Lines("ping_"));
    EXPECT_EQ(scrape.Value("ping_status", ping), 1);
    EXPECT_EQ(scrape.Value("ping_loss_percent", ping), 0);
    EXPECT_EQ(scrape.Value("mtr_hops", trace), 4);
    const std::vector<std::string> hops = {lab().Addr("r1"), "unknown", lab().Addr("r3"), far};
    for (size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(scrape.Value("mtr_rtt_seconds",
                             {{"ttl", std::to_string(i + 1)}, {"type", "loss"}, {"path", hops[i]}}),
                hops[i] == "unknown" ? 1 : 0)
          << "ttl " << i + 1;
    }
    // IPv6 alike (the silenced router still answers in IPv6).
    EXPECT_EQ(scrape.Value("ping_status", ping6), 1);
    EXPECT_EQ(scrape.Value("ping_loss_percent", ping6), 0);
    EXPECT_EQ(scrape.Value("mtr_hops", {{"name", "far6"}}), 4);
    EXPECT_EQ(scrape.Value(
                  "mtr_rtt_seconds",
                  {{"name", "far6"}, {"ttl", "1"}, {"type", "loss"}, {"path", lab().Addr("r1_6")}}),
              0);
    EXPECT_EQ(svc.Stop(), std::optional<int>(0));
    EXPECT_THAT(svc.LogFile(), HasSubstr("Reachmeter initialized successfully"));
    EXPECT_THAT(svc.LogFile(), HasSubstr(c.log_line));
    EXPECT_THAT(svc.LogFile(), Not(HasSubstr("Neither raw nor datagram")));
  }

  ASSERT_EQ(ping_groups("1 0").status, 0);
  Service svc(InProber(lab(), config, port, without_cap));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const Exposition scrape = Scrape(svc);
  SCOPED_TRACE(scrape.Lines("mtr_") + scrape.Lines("ping_"));
  EXPECT_EQ(scrape.Value("ping_status", ping), 0);
  EXPECT_EQ(scrape.Value("ping_loss_percent", ping), 1);
  EXPECT_EQ(scrape.Value("ping_rtt_snt_fail_count", ping), 3);
  EXPECT_EQ(scrape.Value("ping_loss_percent", ping6), 1);
  // No hop answers, so the trace runs to max-hops, every hop lost.
  EXPECT_EQ(scrape.Value("mtr_hops", trace), 8);
  const auto losses = scrape.Find("mtr_rtt_seconds", {{"type", "loss"}});
  EXPECT_THAT(losses, ::testing::SizeIs(16));
  for (const auto& s : losses) {
    EXPECT_EQ(s.labels.at("path"), "unknown");
    EXPECT_EQ(s.value, 1);
  }
  // Still serving.
  const HttpResponse health = svc.Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(health.body, HasSubstr("\"status\":\"ok\""));
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));

  // One warning line at start-up, in the log file.
  std::vector<std::string> lines;
  std::istringstream logs(svc.LogFile());
  for (std::string line; std::getline(logs, line);) {
    if (line.find(warning) != std::string::npos) lines.push_back(line);
  }
  ASSERT_THAT(lines, ::testing::SizeIs(1)) << svc.LogFile();
  EXPECT_THAT(lines[0], ::testing::StartsWith("[WARNING]"));
}

}  // namespace
}  // namespace reachmeter::testing
