// promtool reads a full exposition of the binary, with every probe family
// populated from the network lab.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/lab_tool.h"
#include "support/service.h"
#include "support/support.h"

namespace reachmeter::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

constexpr int kServicePort = 9118;

// The lint remarks that the fixed metric names draw; the names are part of the
// published interface, so they stay.
const std::vector<std::string> kNameRemarks = {
    "mtr_rtt_snt_count non-histogram and non-summary metrics should not have \"_count\" suffix",
    "mtr_rtt_snt_fail_count non-histogram and non-summary metrics should not have \"_count\" "
    "suffix",
    "ping_rtt_snt_count non-histogram and non-summary metrics should not have \"_count\" suffix",
    "ping_rtt_snt_fail_count non-histogram and non-summary metrics should not have \"_count\" "
    "suffix",
};

class PromtoolE2E : public LabToolTest {
 protected:
  PromtoolE2E() : LabToolTest("promtool") {}
};

// Every family probes continuously here, so that the counters and
// histograms are checked too.
TEST_F(PromtoolE2E, FullExpositionHasOnlyTheNameRemarks) {
  std::string settings = LabProbeConfig(fmt::format(
      R"(  - {{name: far, host: pair.lab, type: ICMP+MTR}}
  - {{name: looping, host: {loop}, type: ICMP}}
  - {{name: self, host: 127.0.0.1, port: "{port}", type: TCP}}
  - {{name: health, host: "http://127.0.0.1:{port}/healthz", type: HTTPGet}}
)",
      fmt::arg("port", kServicePort), fmt::arg("loop", lab().Addr("loop"))));
  for (const std::string section : {"icmp: {interval: 5s", "mtr: {interval: 5s", "tcp: {interval: 5s",
                                    "http_get: {interval: 5s"}) {
    const std::string continuous =
        section.substr(0, section.find("5s")) + "500ms, continuous: true";
    settings.replace(settings.find(section), section.size(), continuous);
  }
  Service service(InLab(lab(), kServicePort, settings));
  // Every kind of series, once the first probes have ended (the port test
  // and the GET of the service itself succeed once it listens).
  const std::vector<std::string> wanted = {
      "ping_rtt_seconds{", "ping_sent_total{", "ping_round_trip_seconds_bucket{",
      "mtr_path_changes_total{", "mtr_hop_answered_total{", "mtr_rtt_snt_fail_count{",
      "mtr_hops{", "tcp_connections_total{", "tcp_connect_duration_seconds_bucket{",
      "tcp_connection_seconds{", "http_get_requests_total{", "http_get_duration_seconds_count{",
      "http_get_content_bytes{"};
  auto has_all = [&](const std::string& body) {
    return std::ranges::all_of(
        wanted, [&](const std::string& w) { return body.find(w) != std::string::npos; });
  };
  ASSERT_TRUE(service.WaitReady()) << service.child().Stderr();
  HttpResponse metrics;
  for (int i = 0; i < 100; ++i) {
    metrics = service.Get("/metrics");
    if (has_all(metrics.body)) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(metrics.status, 200) << metrics.error << "\n" << service.child().Stderr();
  for (const auto& series : wanted) {
    ASSERT_NE(metrics.body.find(series), std::string::npos) << series;
  }
  const TempDir& dir = service.dir();
  const std::string exposition = dir.Write("exposition.txt", metrics.body);
  ChildProcess promtool(
      {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", tool(), exposition}, dir.path());
  const auto code = promtool.Wait(30s);
  ASSERT_TRUE(code.has_value());
  // 0: clean; 3: lint remarks only; anything else is a format error.
  EXPECT_EQ(*code, 3) << promtool.Stderr();
  auto remarks = Lines(promtool.Stderr() + promtool.Stdout());
  std::sort(remarks.begin(), remarks.end());
  EXPECT_EQ(remarks, kNameRemarks);
}

}  // namespace
}  // namespace reachmeter::testing
