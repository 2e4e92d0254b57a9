// One trace on the probing engine, timed: the program the MTR lab benchmark runs inside
// the lab's prober namespace beside the system's mtr.
//
//   mtr_trace_bench DESTINATION [COUNT] [MAX_HOPS]
//
// Prints the hops, then "wall_seconds=<s>" on the last line.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "probe/mtr.h"
#include "probe/probe_engine.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s DESTINATION [COUNT] [MAX_HOPS]\n", argv[0]);
    return 2;
  }
  const std::string destination = argv[1];
  const int64_t count = argc > 2 ? std::atoll(argv[2]) : 10;
  const int64_t max_hops = argc > 3 ? std::atoll(argv[3]) : 30;

  const auto start = std::chrono::steady_clock::now();
  const reachmeter::MtrResult r = reachmeter::ProbeEngine::ForThisNamespace()->Run<reachmeter::MtrResult>(
      [&](reachmeter::EchoTransport& transport, std::function<void(reachmeter::MtrResult)> done) {
        reachmeter::RunMTR(transport, destination, std::chrono::seconds(1), max_hops, count,
                           std::move(done));
      });
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

  for (const auto& hop : r.Hops) {
    fmt::print("{:>3} {:<16} loss={:.2f} snt={} avg={:.3f}ms best={:.3f}ms worst={:.3f}ms\n",
               hop.TTL, hop.AddressTo, hop.Loss, hop.Snt, hop.AvgTime.count() / 1e6,
               hop.BestTime.count() / 1e6, hop.WorstTime.count() / 1e6);
  }
  fmt::print("wall_seconds={:.6f}\n", wall.count());
  return 0;
}
