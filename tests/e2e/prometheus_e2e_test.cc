// A real Prometheus server scrapes the binary inside the network lab and
// answers queries for every probe family.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/lab_tool.h"
#include "support/service.h"
#include "support/support.h"
#include "support/wait.h"

namespace reachmeter::testing {
namespace {

using namespace std::chrono_literals;

std::string QueryEscape(const std::string& s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The first indented block after the README's heading `heading`, without
// its indentation: a configuration as the README ships it.
std::string ReadmeBlock(const std::string& heading) {
  std::istringstream in(ReadFile(std::string(REACHMETER_SOURCE_DIR) + "/README.md"));
  std::string block, line;
  bool under = false;
  while (std::getline(in, line)) {
    if (!under) {
      under = line == heading;
    } else if (line.starts_with("    ")) {
      block += line.substr(4) + "\n";
    } else if (!block.empty() && !line.empty()) {
      break;
    } else if (line.starts_with("#")) {
      break;
    }
  }
  return block;
}

// Replaces the one or more places of `from` in `text` with `to`; fails when
// there is none.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  size_t found = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++found;
  }
  EXPECT_GT(found, 0u) << from;
}

// Fixed ports: the prober namespace is private to this test.
constexpr int kServicePort = 9118;
constexpr int kPrometheusPort = 9090;

class PrometheusE2E : public LabToolTest {
 protected:
  PrometheusE2E() : LabToolTest("prometheus") {}

  // The answer to an instant query; nullopt when Prometheus did not answer it.
  std::optional<std::string> Answer(const std::string& promql) {
    HttpResponse r;
    lab().RunInProber([&] {
      r = HttpGet(LoopbackURL(kPrometheusPort, "/api/v1/query?query=" + QueryEscape(promql)));
    });
    if (r.status != 200 || r.body.find("\"status\":\"success\"") == std::string::npos) {
      return std::nullopt;
    }
    return r.body;
  }

  // The sample values of an instant query, in answer order; nullopt when
  // Prometheus did not answer the query.
  std::optional<std::vector<std::string>> Query(const std::string& promql) {
    const auto body = Answer(promql);
    if (!body) return std::nullopt;
    static const std::regex kValue(R"re("value":\[[^,\]]+,"([^"]*)"\])re");
    std::vector<std::string> values;
    for (std::sregex_iterator it(body->begin(), body->end(), kValue), end; it != end; ++it) {
      values.push_back((*it)[1]);
    }
    return values;
  }

  // The samples of an instant query by the value of their label `label`;
  // nullopt when Prometheus did not answer the query.
  std::optional<std::map<std::string, std::string>> QueryBy(const std::string& promql,
                                                            const std::string& label) {
    const auto body = Answer(promql);
    if (!body) return std::nullopt;
    static const std::regex kSample(
        R"re(\{"metric":\{([^}]*)\},"value":\[[^,\]]+,"([^"]*)"\]\})re");
    const std::regex label_value("\"" + label + "\":\"([^\"]*)\"");
    std::map<std::string, std::string> values;
    for (std::sregex_iterator it(body->begin(), body->end(), kSample), end; it != end; ++it) {
      const std::string metric = (*it)[1];
      std::smatch m;
      values[std::regex_search(metric, m, label_value) ? m[1].str() : ""] = (*it)[2];
    }
    return values;
  }

  // Polls until the query has at least one sample, or the deadline passes.
  std::vector<std::string> WaitForSeries(const std::string& promql,
                                         std::chrono::steady_clock::time_point deadline) {
    std::vector<std::string> values;
    WaitUntil(deadline, 250ms, [&] {
      auto got = Query(promql);
      if (got) values = std::move(*got);
      return !values.empty();
    });
    return values;
  }

  // The binary on `probe_config` in the prober namespace, once it serves;
  // null (and a failure) when it does not.
  std::unique_ptr<Service> StartService(const std::string& probe_config, int port = kServicePort) {
    auto service = std::make_unique<Service>(InLab(lab(), port, probe_config));
    if (!service->WaitReady()) {
      ADD_FAILURE() << service->child().Stderr();
      return nullptr;
    }
    return service;
  }

  // Prometheus on the configuration `yaml`, with `flags` added.
  std::unique_ptr<ChildProcess> StartPrometheus(const std::string& yaml,
                                                const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv = {
        tool(), "--config.file=" + dir_.Write("prometheus.yml", yaml),
        "--storage.tsdb.path=" + dir_.File("tsdb"),
        "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort), "--log.level=warn"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return StartInProber(argv, dir_.path());
  }

  TempDir dir_;
};

TEST_F(PrometheusE2E, ScrapesEveryFamilyFromTheLab) {
  const std::string service_addr = "127.0.0.1:" + std::to_string(kServicePort);
  const std::string config = LabProbeConfig(
      fmt::format(R"(  - {{name: far, host: target.lab, type: ICMP+MTR}}
  - {{name: looping, host: {loop}, type: ICMP}}
  - {{name: traced, host: {answering}, type: MTR}}
  - {{name: self, host: 127.0.0.1, port: "{port}", type: TCP}}
  - {{name: refused, host: {target}, port: "9", type: TCP}}
  - {{name: health, host: "http://{addr}/healthz", type: HTTPGet}}
)",
                  fmt::arg("port", kServicePort), fmt::arg("loop", lab().Addr("loop")),
                  fmt::arg("answering", lab().Addr("answering")),
                  fmt::arg("target", lab().Addr("target")), fmt::arg("addr", service_addr)));
  // Everything the server could reach out to (alerting, remote storage, rule
  // files) is left out: it only scrapes the one static target.
  const std::string prom_yaml = fmt::format(R"(
global:
  scrape_interval: 2s
  scrape_timeout: 2s
  evaluation_interval: 1m
scrape_configs:
  - job_name: reachmeter
    static_configs:
      - targets: ["{}"]
)",
                                            service_addr);
  auto service = StartService(config);
  ASSERT_TRUE(service);
  auto prometheus = StartPrometheus(prom_yaml);
  // Prometheus is killed by its ChildProcess on every way out, and with the
  // lab's namespaces should the test itself be killed.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto up = Query("up{job=\"reachmeter\"}");
    if (up && up->size() == 1 && (*up)[0] == "1") break;
    ASSERT_TRUE(prometheus->Running()) << prometheus->Stderr();
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(Query("up{job=\"reachmeter\"}"), std::vector<std::string>{"1"})
      << prometheus->Stderr() << "\n"
      << service->child().Stderr();

  struct Check {
    std::string query;
    std::string value;
  };
  const std::string far = lab().Addr("target");
  const std::vector<Check> checks = {
      {"ping_status{name=\"far\",target=\"target.lab\",target_ip=\"" + far + "\"}", "1"},
      {"ping_loss_percent{name=\"far\",target_ip=\"" + far + "\"}", "0"},
      {"ping_rtt_snt_count{name=\"far\",target_ip=\"" + far + "\"}", "3"},
      {"ping_status{name=\"looping\"}", "0"},
      {"ping_loss_percent{name=\"looping\"}", "1"},
      {"ping_targets", "2"},
      {"mtr_hops{name=\"far\",target=\"" + far + "\"}", "4"},
      {"mtr_hops{name=\"traced\"}", "4"},
      {"count(mtr_rtt_seconds{name=\"far\",ttl=\"1\",path=\"" + lab().Addr("r1") + "\"})", "10"},
      {"mtr_rtt_snt_count{name=\"far\",ttl=\"4\",path=\"" + far + "\"}", "2"},
      {"mtr_targets", "2"},
      {"tcp_connection_status{name=\"self\",target_ip=\"127.0.0.1\"}", "1"},
      {"tcp_connection_status{name=\"refused\",port=\"9\"}", "0"},
      {"tcp_targets", "2"},
      {"http_get_status{name=\"health\"}", "200"},
      {"http_get_up", "1"},
  };
  for (const auto& check : checks) {
    EXPECT_EQ(WaitForSeries(check.query, deadline), std::vector<std::string>{check.value})
        << check.query;
  }

  prometheus->Signal(SIGTERM);
  EXPECT_EQ(prometheus->Wait(10s), std::optional<int>(0)) << prometheus->Stderr();
}

// Continuous ping's histogram as a native histogram: a Prometheus with the
// feature on asks for the protobuf exposition and stores the exact buckets.
TEST_F(PrometheusE2E, ContinuousPingAsANativeHistogram) {
  std::string config = LabProbeConfig(
      fmt::format("  - {{name: far, host: {}, type: ICMP}}\n", lab().Addr("target")));
  const std::string scrape_ping = "icmp: {interval: 5s}";
  config.replace(config.find(scrape_ping), scrape_ping.size(),
                 "icmp: {interval: 100ms, continuous: true}");
  const std::string prom_yaml = fmt::format(R"(
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1m
scrape_configs:
  - job_name: reachmeter
    static_configs:
      - targets: ["127.0.0.1:{}"]
)",
                                            kServicePort);
  auto service = StartService(config);
  ASSERT_TRUE(service);
  auto prometheus = StartPrometheus(prom_yaml, {"--enable-feature=native-histograms"});

  const auto deadline = std::chrono::steady_clock::now() + 40s;
  // The median of the round trips, which are far below the 100 ms between
  // echoes (how far is for the benches).
  const std::string median =
      "histogram_quantile(0.5, rate(ping_round_trip_seconds{name=\"far\"}[5s]))";
  std::optional<double> value;
  WaitUntil(deadline, 500ms, [&] {
    auto got = Query(median);
    if (got && got->size() == 1 && (*got)[0] != "NaN") value = std::stod((*got)[0]);
    return value.has_value();
  });
  ASSERT_TRUE(value.has_value()) << prometheus->Stderr() << "\n" << service->child().Stderr();
  EXPECT_GT(*value, 0);
  EXPECT_LT(*value, 0.1);
  // The classic buckets are not stored beside the native ones: Prometheus
  // read the native form.
  EXPECT_EQ(Query("ping_round_trip_seconds_bucket"), std::vector<std::string>{});
  // Ten echoes a second, once the 5 s range is full of samples (a rate over
  // a range the series only began in reads low).
  WaitForSeries("count_over_time(ping_sent_total{name=\"far\"}[5s]) >= 5", deadline);
  const auto sent = WaitForSeries("rate(ping_sent_total{name=\"far\"}[5s])", deadline);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NEAR(std::stod(sent[0]), 10, 1.5);

  prometheus->Signal(SIGTERM);
  EXPECT_EQ(prometheus->Wait(10s), std::optional<int>(0)) << prometheus->Stderr();
}

// The README's sharding over two probe hosts, as shipped: Prometheus reads
// 100 lab targets from a file, and each reachmeter probes only the share
// that `hashmod` gives its job, through /probe.
TEST_F(PrometheusE2E, ShardsDiscoveredTargetsOverTwoProbeHosts) {
  const std::vector<std::string> addrs = lab().AnsweringAddrs(100);
  const std::set<std::string> all(addrs.begin(), addrs.end());
  std::string targets = "- targets:\n";
  for (const auto& a : addrs) targets += "    - " + a + "\n";
  dir_.Write("targets/lab.yml", targets);

  const int ports[] = {kServicePort, kServicePort + 1};
  std::vector<std::unique_ptr<Service>> services;
  for (int i = 0; i < 2; ++i) {
    services.push_back(
        StartService(LabProbeConfig("modules:\n  icmp: {allow: [10.210.0.0/22]}\n"), ports[i]));
    ASSERT_TRUE(services.back());
  }

  std::string sharding = ReadmeBlock("### Sharding over N probe hosts");
  ASSERT_TRUE(sharding.starts_with("scrape_configs:\n")) << sharding;
  ReplaceAll(sharding, "/etc/prometheus/targets/*.yml", dir_.File("targets") + "/*.yml");
  ReplaceAll(sharding, "probe-host-1:9118", fmt::format("127.0.0.1:{}", ports[0]));
  ReplaceAll(sharding, "probe-host-2:9118", fmt::format("127.0.0.1:{}", ports[1]));
  auto prometheus = StartPrometheus(R"(
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1m
)" + sharding);

  // Two scrape rounds of every target.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const bool scraped = WaitUntil(deadline, 500ms, [&] {
    auto got = Query("count(count_over_time(up[5m]) >= 2)");
    return (got && *got == std::vector<std::string>{"100"}) || !prometheus->Running();
  });
  ASSERT_TRUE(scraped && prometheus->Running()) << prometheus->Stderr();

  // Every target once, with its answer; `up` for all.
  std::map<std::string, std::string> once, up;
  for (const auto& a : addrs) {
    once[a] = "1";
    up[a] = "1";
  }
  EXPECT_EQ(QueryBy("count by (target) (ping_status)", "target"), once);
  EXPECT_EQ(QueryBy("ping_status", "target"), once);
  EXPECT_EQ(QueryBy("up", "instance"), up);

  // Each job's share went to its own host, and that host probed nothing else.
  static const std::regex kProbing(R"re(msg=Probing module=icmp target=(\S+))re");
  std::set<std::string> shares;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto share = QueryBy(fmt::format("up{{job=\"reachmeter_icmp_{}\"}}", i), "instance");
    ASSERT_TRUE(share.has_value());
    std::set<std::string> expected, probed;
    for (const auto& [instance, value] : *share) expected.insert(instance);
    const std::string log = services[i]->child().Stderr();
    for (std::sregex_iterator it(log.begin(), log.end(), kProbing), end; it != end; ++it) {
      probed.insert((*it)[1]);
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(probed, expected);
    shares.insert(expected.begin(), expected.end());
  }
  EXPECT_EQ(shares, all);

  prometheus->Signal(SIGTERM);
  EXPECT_EQ(prometheus->Wait(10s), std::optional<int>(0)) << prometheus->Stderr();
}

}  // namespace
}  // namespace reachmeter::testing
