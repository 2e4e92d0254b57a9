// Overlapping scrapes over loopback targets of every type: run under
// ThreadSanitizer, they must finish without data races and publish the
// same values as a lone scrape.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "metrics/reachmeter.h"
#include "support/collect_now.h"
#include "support/gathered.h"
#include "support/loopback_server.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using testing::Flatten;
using testing::LoopbackServer;
using testing::RefusingPort;
using testing::TempFile;

// Flatten's keys carry the label set in braces after the name, so families are matched by prefix.
// They hold measured times that differ between scrapes; a new timing family has to be added here,
// or the comparison near the end of the test fails.
bool IsLatency(const std::string& key) {
  return key.starts_with("ping_rtt_seconds") || key.starts_with("ping_rtt_snt_seconds") ||
         key.starts_with("mtr_rtt_seconds") || key.starts_with("mtr_rtt_snt_seconds") ||
         key.starts_with("tcp_connection_seconds") || key.starts_with("http_get_seconds");
}

TEST(ConcurrencyTest, OverlappingScrapesOverLoopback) {
  LoopbackServer tcp("");
  LoopbackServer http("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  RefusingPort refusing;
  ASSERT_NE(tcp.port(), 0);
  ASSERT_NE(http.port(), 0);
  ASSERT_NE(refusing.port(), 0);
  const std::string open = std::to_string(tcp.port()), closed = std::to_string(refusing.port());
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port());

  // Only literal addresses: no name is ever looked up.
  std::string yaml =
      "icmp: {interval: 5s}\n"
      "mtr: {interval: 5s, timeout: 1s, max-hops: 3, count: 2}\n"
      "tcp: {interval: 5s}\n"
      "http_get: {interval: 15s}\n"
      "targets:\n";
  for (int i = 1; i <= 6; ++i) {
    yaml += "  - {name: p" + std::to_string(i) + ", host: 127.0.0." + std::to_string(i) +
            ", type: ICMP}\n";
  }
  // Counted under two types: it is the seventh ping target and, with `trace`, one of the 2 MTR
  // targets.
  yaml += "  - {name: both, host: 127.0.0.7, type: ICMP+MTR}\n";
  yaml += "  - {name: trace, host: 127.0.0.8, type: MTR}\n";
  // These share host and port, so the name label is what keeps their series apart.
  for (int i = 1; i <= 4; ++i) {
    yaml += "  - {name: open" + std::to_string(i) + ", host: 127.0.0.1, port: \"" + open +
            "\", type: TCP}\n";
  }
  yaml += "  - {name: closed, host: 127.0.0.1, port: \"" + closed + "\", type: TCP}\n";
  for (int i = 1; i <= 4; ++i) {
    yaml += "  - {name: get" + std::to_string(i) + ", host: \"" + url + "/" + std::to_string(i) +
            "\", type: HTTPGet}\n";
  }
  // Loading must still succeed with this entry, and it counts as a target: 4 + bad + last gives 6.
  // Keep `last` behind it, since http_get_up is expected to be 1.
  yaml += "  - {name: bad, host: \"no-scheme\", type: HTTPGet}\n";
  yaml += "  - {name: last, host: \"" + url + "/last\", type: HTTPGet}\n";
  TempFile config_file("reachmeter_concurrency", yaml);
  TempFile resolv_conf("reachmeter_concurrency_resolv", "");

  auto config = std::make_shared<SafeConfig>();
  auto st = config->ReloadConfigForHost(config_file.path.string(), "test-host");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // The sink drops its input and holds no state, so overlapping scrapes can log through it without
  // a lock.
  auto logger = std::make_shared<StructuredLogger>([](std::string_view) {});
  auto collector = std::make_shared<Reachmeter>(
      logger, config,
      testing::ContextHere({.resolv_conf_path = resolv_conf.path.string()}));
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(collector).has_value());

  constexpr int kThreads = 4, kScrapes = 3;
  // Sized up front to 12 slots, so no thread makes the vector reallocate while another writes to
  // it.
  std::vector<std::map<std::string, double>> results(kThreads * kScrapes);
  std::atomic<int> failures{0};
  {
    // The jthread destructors join at the end of this block, so the reads of `results` below come
    // after the last write.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (size_t s = 0; s < kScrapes; ++s) {
          auto families = testing::GatherNow(registry);
          if (!families) {
            ++failures;
            continue;
          }
          // Slots do not overlap between threads: t = 2, s = 1 writes slot 7, and thread 2 owns
          // slots 6 to 8.
          results[t * kScrapes + s] = Flatten(*families);
        }
      });
    }
  }
  // Fatal, because a failed scrape leaves an empty map in its slot and at() below would throw on
  // it.
  ASSERT_EQ(failures.load(), 0);

  const bool root = ::geteuid() == 0;
  for (const auto& got : results) {
    // at() throws on a missing key, so a series that was not published fails the test as well as a
    // wrong value.
    EXPECT_EQ(got.at("ping_up{}"), 1);
    EXPECT_EQ(got.at("ping_targets{}"), 7);
    EXPECT_EQ(got.at("tcp_targets{}"), 5);
    EXPECT_EQ(got.at("http_get_targets{}"), 6);
    EXPECT_EQ(got.at("mtr_targets{}"), 2);
    // The last HTTP GET target in the list answers.
    EXPECT_EQ(got.at("http_get_up{}"), 1);
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(got.at("tcp_connection_status{name=open" + std::to_string(i) + ",port=" + open +
                       ",source_ip=,target=127.0.0.1,target_ip=127.0.0.1}"),
                1);
      EXPECT_EQ(got.at("http_get_status{name=get" + std::to_string(i) + ",target=" + url + "/" +
                       std::to_string(i) + "}"),
                200);
    }
    EXPECT_EQ(got.at("tcp_connection_status{name=closed,port=" + closed +
                     ",source_ip=,target=127.0.0.1,target_ip=127.0.0.1}"),
              0);
    EXPECT_EQ(got.at("http_get_status{name=bad,target=no-scheme}"), 0);
    // Loopback answers every echo when raw sockets may be opened.
    if (root) {
      for (int i = 1; i <= 6; ++i) {
        const std::string labels = "{name=p" + std::to_string(i) + ",target=127.0.0." +
                                   std::to_string(i) + ",target_ip=127.0.0." + std::to_string(i) +
                                   "}";
        EXPECT_EQ(got.at("ping_status" + labels), 1) << labels;
        EXPECT_EQ(got.at("ping_loss_percent" + labels), 0) << labels;
      }
      // A loopback address is reached at the first hop, well below the max-hops of 3.
      EXPECT_EQ(got.at("mtr_hops{name=both,target=127.0.0.7}"), 1);
      EXPECT_EQ(got.at("mtr_hops{name=trace,target=127.0.0.8}"), 1);
    }
  }
  // Apart from latencies, every scrape published the same series and values.
  auto stable = [](const std::map<std::string, double>& m) {
    std::map<std::string, double> out;
    for (const auto& [k, v] : m) {
      if (!IsLatency(k)) out[k] = v;
    }
    return out;
  };
  // Comparing with the first result is enough, as equality carries over between the others. Label
  // sets are part of the keys, so a missing or extra series shows up too.
  for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(stable(results[i]), stable(results[0]));

  // One direct collection still emits the families in the order ping, TCP,
  // HTTP GET, MTR.
  std::vector<std::string> prefixes;
  testing::CollectNow(*collector, [&](ConstMetric m) {
    // The text before the first underscore, such as "http" for http_get_status. Only a change of
    // prefix is recorded, so a family out of its group would add a repeated entry and fail the
    // check.
    const std::string p = m.desc->fq_name.substr(0, m.desc->fq_name.find('_'));
    if (prefixes.empty() || prefixes.back() != p) prefixes.push_back(p);
  });
  EXPECT_EQ(prefixes, (std::vector<std::string>{"ping", "tcp", "http", "mtr"}));
}

}  // namespace
}  // namespace reachmeter
