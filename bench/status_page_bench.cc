// How long the status page takes with 1,000 targets (250 of each family, the
// traces 12 hops deep, the pings continuous with a chart each): taking the
// board's snapshot and rendering the page, which is all that answering
// /status does besides writing the bytes. The goal is well under 50 ms.
//
//   build/status_page_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "metrics/status_board.h"
#include "server/status_page.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;

// Targets and board rows are built with matching names and hosts. Rendering takes a pointer to the
// configuration, so the scene has to stay alive while a page is made.
struct Scene {
  NetworkConfig config;
  StatusBoard board;

  Scene() {
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 250; ++i) {
      const std::string n = std::to_string(i);
      // The split at 200 keeps the last octet below 200: i = 249 gives 10.1.1.49.
      const std::string ip = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200);
      // Every target gets the same port, whatever its type.
      auto add = [&](std::string name, std::string host, std::string type) {
        Target t;
        t.Name = std::move(name);
        t.Host = std::move(host);
        t.Type = std::move(type);
        t.Port = "443";
        config.Targets.push_back(std::move(t));
      };
      add("ping-" + n, "host-" + n + ".example", "ICMP");
      add("tcp-" + n, "tcp-" + n + ".example", "TCP");
      add("http-" + n, "http://web-" + n + ".example/", "HTTPGet");
      add("mtr-" + n, "mtr-" + n + ".example", "MTR");

      // Every tenth ping is down with full loss, 25 of the 250. Those rows keep their round-trip
      // times too, so all ping rows carry the same fields.
      StatusRow ping{.name = "ping-" + n,
                     .host = "host-" + n + ".example",
                     .address = ip,
                     .up = i % 10 != 0,
                     .loss = i % 10 ? 0.0 : 1.0,
                     .best = 1ms,
                     .mean = 2ms,
                     .worst = 3ms,
                     .when = now,
                     .window = 15s};
      // Fifteen samples, their first field running from 15 s down to 1 s. Those at k = 0, 7 and 14
      // have no round-trip time, which stands for a lost echo; k = 8 gives 1.08 ms.
      for (int k = 0; k < 15; ++k) {
        ping.recent.push_back({std::chrono::seconds(15 - k),
                               k % 7 ? std::optional<Duration>(1ms + k * 10us) : std::nullopt});
      }
      board.Set(StatusFamily::kPing, std::move(ping));
      board.Set(StatusFamily::kTcp, StatusRow{.name = "tcp-" + n,
                                              .host = "tcp-" + n + ".example",
                                              .address = ip,
                                              .up = true,
                                              .loss = 0.0,
                                              .elapsed = 2ms,
                                              .when = now});
      board.Set(StatusFamily::kHttpGet, StatusRow{.name = "http-" + n,
                                                  .host = "http://web-" + n + ".example/",
                                                  .address = "http://web-" + n + ".example/",
                                                  .up = true,
                                                  .elapsed = 20ms,
                                                  .http_status = 200,
                                                  .when = now});
      MtrResult trace;
      for (int ttl = 1; ttl <= 12; ++ttl) {
        IcmpHop hop;
        hop.TTL = ttl;
        hop.AddressTo = ttl == 5 ? "unknown" : "10.9." + std::to_string(ttl) + ".1";
        hop.Snt = 10;
        hop.AvgTime = std::chrono::milliseconds(ttl);
        trace.Hops.push_back(hop);
      }
      board.SetTrace(TraceStatusOf("mtr-" + n, "mtr-" + n + ".example", ip, trace, now));
      // One failure is added per round, 250 in all, also for pings whose row says they are up.
      board.AddFailure({now, StatusFamily::kPing, "ping-" + n, ip, "no answer"});
    }
  }
};

// The scene is built before the loop, so filling the board is not timed.
void BM_StatusPage1000Targets(benchmark::State& state) {
  Scene scene;
  size_t bytes = 0;
  for (auto _ : state) {
    // Kept in a named variable because the renderer is given its address. Taking the snapshot is
    // part of the measured time.
    const StatusSnapshot snapshot = scene.board.Snapshot();
    std::string page = RenderStatusPage(
        {"reachmeter", "1.0.0", &scene.config, &snapshot, std::chrono::system_clock::now()});
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  // The size of the page from the last iteration.
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusPage1000Targets)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace reachmeter

BENCHMARK_MAIN();
