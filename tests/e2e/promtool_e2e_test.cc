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

// Ping runs continuously here, so that its counters and histogram are
// checked too.
TEST_F(PromtoolE2E, FullExpositionHasOnlyTheNameRemarks) {
  TempDir dir;
  std::string settings = LabServiceSettings(dir.File("log/reachmeter.log"), kServicePort);
  const std::string scrape_ping = "icmp: {interval: 5s}";
  settings.replace(settings.find(scrape_ping), scrape_ping.size(),
                   "icmp: {interval: 100ms, continuous: true}");
  const std::string config = dir.Write(
      "reachmeter.yaml",
      settings +
          fmt::format(R"(  - {{name: far, host: pair.lab, type: ICMP+MTR}}
  - {{name: looping, host: {loop}, type: ICMP}}
  - {{name: self, host: 127.0.0.1, port: "{port}", type: TCP}}
  - {{name: health, host: "http://127.0.0.1:{port}/healthz", type: HTTPGet}}
)",
                      fmt::arg("port", kServicePort), fmt::arg("loop", lab().Addr("loop"))));
  auto service =
      StartInProber({REACHMETER_BINARY, "-c", config, "--config.file=" + config}, dir.path());
  HttpResponse metrics;
  lab().RunInProber([&] {
    if (!WaitForHttp(LoopbackURL(kServicePort, "/healthz"), 10s, service.get())) return;
    // The first echoes come back within a second or two of the start.
    for (int i = 0; i < 50; ++i) {
      metrics = HttpGet(LoopbackURL(kServicePort, "/metrics"));
      if (metrics.body.find("ping_rtt_seconds{") != std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
  });
  ASSERT_EQ(metrics.status, 200) << metrics.error << "\n" << service->Stderr();
  for (const char* series : {"ping_rtt_seconds{", "ping_sent_total{", "ping_round_trip_seconds_bucket{",
                             "mtr_rtt_snt_fail_count{", "mtr_hops{",
                             "tcp_connection_seconds{", "http_get_content_bytes{"}) {
    ASSERT_THAT(metrics.body, HasSubstr(series));
  }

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
