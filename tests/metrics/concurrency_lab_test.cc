// One scrape in the network lab's prober namespace over many targets, many
// of them silent: it publishes what a walk one target at a time would, and
// the silent ones wait side by side instead of one after another.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "metrics/reachmeter.h"
#include "support/collect_now.h"
#include "support/gathered.h"
#include "support/lab.h"
#include "support/loopback_server.h"
#include "support/probe_runs.h"
#include "support/scoped_env.h"

namespace reachmeter {
namespace {

using testing::Flatten;
using testing::LoopbackServer;
using testing::NoProxyEnv;
using testing::TempFile;
using testlab::LabTest;

// Adds nothing to LabTest; it gives these tests a suite name of their own.
class ConcurrencyLab : public LabTest {};

TEST_F(ConcurrencyLab, ManySilentTargetsInOneScrape) {
  // Lab addresses are reached directly.
  auto no_proxy = NoProxyEnv();
  const std::string target = lab().Addr("target"), slow = lab().Addr("slow");
  std::vector<std::pair<std::string, std::string>> reachable = {
      {"target", target},
      {"answering", lab().Addr("answering")},
      {"r1", lab().Addr("r1")},
      {"r2", lab().Addr("r2")},
      {"r3", lab().Addr("r3")}};
  // The lab may have no slow host, in which case its address is empty and the target is left out
  // here and in the expected count further down.
  if (!slow.empty()) reachable.push_back({"slow", slow});
  std::vector<std::pair<std::string, std::string>> silent;
  // Two kinds of silence: the ten quiet names all share the address of one host that ignores
  // pings, while each hole has an address of its own.
  for (int i = 0; i < 10; ++i) {
    silent.push_back({"quiet" + std::to_string(i), lab().Addr("ignoring")});
    silent.push_back({"hole" + std::to_string(i), "10.200.99." + std::to_string(i + 1)});
  }

  std::map<std::string, double> got;
  lab().RunInProber([&] {
    LoopbackServer tcp("", /*backlog=*/64);
    LoopbackServer http("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                        /*backlog=*/64);
    ASSERT_NE(tcp.port(), 0);
    ASSERT_NE(http.port(), 0);
    // The ports are known only once the servers are listening, so the configuration text has to be
    // put together after that.
    const std::string open = std::to_string(tcp.port());
    const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/ok";

    std::string yaml =
        "icmp: {interval: 5s}\n"
        "mtr: {interval: 5s, timeout: 1s, max-hops: 6, count: 2}\n"
        "tcp: {interval: 5s}\n"
        "http_get: {interval: 15s}\n"
        "targets:\n";
    // Appends one target as a YAML flow mapping. The host is quoted because URLs contain colons,
    // and the port is left out when empty.
    auto add = [&](const std::string& name, const std::string& host, const std::string& type,
                   const std::string& port = "") {
      yaml += "  - {name: " + name + ", host: \"" + host + "\", type: " + type;
      if (!port.empty()) yaml += ", port: \"" + port + "\"";
      yaml += "}\n";
    };
    // Silent and answering targets interleaved, so that order matters.
    for (size_t i = 0; i < silent.size(); ++i) {
      add(silent[i].first, silent[i].second, "ICMP");
      if (i < reachable.size()) add(reachable[i].first, reachable[i].second, "ICMP");
    }
    // The .invalid domain is reserved and never exists, so this lookup is bound to fail.
    add("nowhere", "nowhere.invalid", "ICMP");
    add("trace", target, "MTR");
    add("open", "127.0.0.1", "TCP", open);
    // Nothing is expected to listen on port 1 of the target host, so the status must come out as
    // 0.
    add("refused", target, "TCP", "1");
    for (int i = 1; i <= 5; ++i)
      add("dark" + std::to_string(i), "10.200.99." + std::to_string(i), "TCP", "80");
    add("nowhere", "nowhere.invalid", "TCP", "80");
    add("dark", "http://10.200.99.1/", "HTTPGet");
    add("bare", "no-scheme", "HTTPGet");
    add("ok", url, "HTTPGet");

    TempFile config_file("reachmeter_concurrency_lab", yaml);
    auto config = std::make_shared<SafeConfig>();
    auto st = config->ReloadConfigForHost(config_file.path.string(), "test-host");
    ASSERT_TRUE(st.has_value()) << st.error().message;
    // The lab's resolver configuration names only the prober's own loopback.
    auto collector = std::make_shared<Reachmeter>(
        std::make_shared<StructuredLogger>([](std::string_view) {}), config,
        testing::ContextHere({.resolv_conf_path = lab().ResolvConfPath()}));
    MetricsRegistry registry;
    ASSERT_TRUE(registry.Register(collector).has_value());

    auto families = testing::GatherNow(registry);
    ASSERT_TRUE(families.has_value()) << families.error().message;
    got = Flatten(*families);

    // What a walk one target at a time publishes, latencies aside (their
    // series must exist; their values are the network's).
    std::map<std::string, std::optional<double>> want = {
        {"ping_up{}", 1},     {"ping_targets{}", 27},    {"tcp_up{}", 1}, {"tcp_targets{}", 8},
        {"http_get_up{}", 1}, {"http_get_targets{}", 3}, {"mtr_up{}", 1}, {"mtr_targets{}", 1},
    };
    // 20 silent targets, six reachable ones and the unresolvable one make 27, or 26 without the
    // slow host.
    if (slow.empty()) want["ping_targets{}"] = 26;
    // Adds the series expected for one pinged target. The hosts are plain addresses, so target and
    // target_ip carry the same text.
    auto ping = [&](const std::string& name, const std::string& ip, bool answers) {
      const std::string l = "{name=" + name + ",target=" + ip + ",target_ip=" + ip + "}";
      want["ping_status" + l] = answers ? 1 : 0;
      want["ping_loss_percent" + l] = answers ? 0 : 1;
      want["ping_rtt_snt_count" + l] = 3;
      want["ping_rtt_snt_fail_count" + l] = answers ? 0 : 3;
      // An empty optional means the series must be there with whatever value the network gave. A
      // silent target has no replies to add up, so its sum is exactly 0.
      want["ping_rtt_snt_seconds" + l] = answers ? std::nullopt : std::optional<double>(0);
      // No round-trip statistics for a target that never answered; publishing any would be caught
      // as unexpected below.
      if (!answers) return;
      for (const char* type : {"best", "mean", "worst", "sum", "sd", "usd", "csd", "range"}) {
        want["ping_rtt_seconds{name=" + name + ",target=" + ip + ",target_ip=" + ip +
             ",type=" + type + "}"] = std::nullopt;
      }
    };
    for (const auto& [name, ip] : reachable) ping(name, ip, true);
    for (const auto& [name, ip] : silent) ping(name, ip, false);
    // Without an address nothing was sent, so there is a status but no loss or count series.
    want["ping_status{name=nowhere,target=nowhere.invalid,target_ip=unknown}"] = 0;

    auto tcp_labels = [](const std::string& name, const std::string& host, const std::string& ip,
                         const std::string& port) {
      // Keys hold the labels in name order, so port and source_ip come before target whatever the
      // order of the arguments.
      return "{name=" + name + ",port=" + port + ",source_ip=,target=" + host + ",target_ip=" + ip +
             "}";
    };
    want["tcp_connection_status" + tcp_labels("open", "127.0.0.1", "127.0.0.1", open)] = 1;
    want["tcp_connection_seconds" + tcp_labels("open", "127.0.0.1", "127.0.0.1", open)] =
        std::nullopt;
    // A failed connection has a status but no connection time, unlike the open port above.
    want["tcp_connection_status" + tcp_labels("refused", target, target, "1")] = 0;
    for (int i = 1; i <= 5; ++i) {
      const std::string ip = "10.200.99." + std::to_string(i);
      want["tcp_connection_status" + tcp_labels("dark" + std::to_string(i), ip, ip, "80")] = 0;
    }
    want["tcp_connection_status" + tcp_labels("nowhere", "nowhere.invalid", "unknown", "80")] = 0;

    // An unreachable server and a URL without a scheme look the same in the output: status 0 and
    // no bytes. The good one returns the two bytes of "ok".
    for (const auto& [name, host, status, bytes] :
         std::vector<std::tuple<std::string, std::string, double, double>>{
             {"dark", "http://10.200.99.1/", 0, 0},
             {"bare", "no-scheme", 0, 0},
             {"ok", url, 200, 2}}) {
      want["http_get_status{name=" + name + ",target=" + host + "}"] = status;
      want["http_get_content_bytes{name=" + name + ",target=" + host + "}"] = bytes;
      want["http_get_seconds{name=" + name + ",target=" + host + ",type=Total}"] = std::nullopt;
    }

    // The trace: r1, r2, r3, then the target, every probe answered.
    want["mtr_hops{name=trace,target=" + target + "}"] = 4;
    const std::string hops[] = {lab().Addr("r1"), lab().Addr("r2"), lab().Addr("r3"), target};
    for (int ttl = 1; ttl <= 4; ++ttl) {
      // Left without its closing brace, so that the type label can be added for some series and
      // the brace alone for the others.
      const std::string l =
          "{name=trace,path=" + hops[ttl - 1] + ",target=" + target + ",ttl=" + std::to_string(ttl);
      for (const char* type :
           {"last", "sum", "best", "mean", "worst", "sd", "usd", "csd", "range"}) {
        want["mtr_rtt_seconds" + l + ",type=" + type + "}"] = std::nullopt;
      }
      want["mtr_rtt_seconds" + l + ",type=loss}"] = 0;
      // Two probes for each hop, as set by count: 2 in the configuration.
      want["mtr_rtt_snt_count" + l + "}"] = 2;
      want["mtr_rtt_snt_fail_count" + l + "}"] = 0;
      want["mtr_rtt_snt_seconds" + l + "}"] = std::nullopt;
    }

    for (const auto& [key, value] : want) {
      auto it = got.find(key);
      if (it == got.end()) {
        // Reports the missing series and goes on, so one run lists everything that is absent.
        ADD_FAILURE() << "missing " << key;
        continue;
      }
      if (value) {
        EXPECT_EQ(it->second, *value) << key;
      }
    }
    // The opposite check: a series that was published but isn't in the expected set fails too,
    // even if all the wanted ones are right.
    for (const auto& [key, value] : got) {
      EXPECT_TRUE(want.contains(key)) << "unexpected " << key << " = " << value;
    }
  });
}

}  // namespace
}  // namespace reachmeter
