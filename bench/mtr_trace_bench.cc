// Traces on the probing engine, timed: the program the MTR lab benchmarks run inside
// the lab's prober namespace beside the system's mtr.
//
//   mtr_trace_bench DESTINATION [COUNT] [MAX_HOPS]
//       one trace; prints its hops, then "wall_seconds=<s>" on the last line.
//   mtr_trace_bench --many FILE [COUNT] [MAX_HOPS] [HORIZON_SECONDS]
//       one trace of every address in FILE (one a line), all started at once as a
//       scrape starts them; prints per TTL the mean and largest loss, the traces that
//       learned the hop's router and the mean `snt`, then "probes_per_trace=",
//       "unknown_hops=" and "wall_seconds=" lines.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "probe/mtr.h"
#include "probe/probe_engine.h"
#include "support/blocking.h"

namespace {

using reachmeter::EchoTransport;
using reachmeter::MtrResult;

// The engine, counting the echo requests sent through it.
class CountingTransport : public EchoTransport {
 public:
  // Keeps only a reference, so the wrapped transport has to outlive this object.
  explicit CountingTransport(EchoTransport& inner) : inner_(inner) {}
  Clock::time_point Now() override { return inner_.Now(); }
  TimerId After(reachmeter::Duration delay, std::function<void()> task) override {
    return inner_.After(delay, std::move(task));
  }
  void Cancel(TimerId timer) override { inner_.Cancel(timer); }
  // The request is counted before it is handed on, so the total covers requests that are never
  // answered. The counter has no lock and is not atomic, so this and sent() must not run at the
  // same time on different threads.
  void Send(reachmeter::EchoRequest request, reachmeter::EchoDone done) override {
    ++sent_;
    inner_.Send(std::move(request), std::move(done));
  }
  // Hands out the inner transport's budget instead of keeping one here, so traces through the
  // wrapper are held to the same budget as traces without it.
  reachmeter::RouterBudget& Routers() override { return inner_.Routers(); }
  std::string SourceFor(const std::string& destination) override {
    return inner_.SourceFor(destination);
  }
  uint64_t sent() const { return sent_; }

 private:
  EchoTransport& inner_;
  uint64_t sent_ = 0;
};

// Goes through a floating-point duration, so fractions survive: 1,500 microseconds come out as
// 1.5.
double Milliseconds(reachmeter::Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The clock starts after the engine is built, so engine construction is not part of the printed
// time. No horizon is passed, which leaves RunMTR's default in force.
int One(const std::string& destination, int64_t count, int64_t max_hops) {
  reachmeter::ProbeEngine engine;
  const auto start = std::chrono::steady_clock::now();
  const MtrResult r = reachmeter::testing::RunOn<MtrResult>(engine, 
      [&](EchoTransport& transport, std::function<void(MtrResult)> done) {
        reachmeter::RunMTR(transport, destination, std::chrono::seconds(1), max_hops, count,
                           std::move(done));
      });
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

  for (const auto& hop : r.Hops) {
    fmt::print("{:>3} {:<16} loss={:.2f} snt={} avg={:.3f}ms best={:.3f}ms worst={:.3f}ms\n",
               hop.TTL, hop.AddressTo, hop.Loss, hop.Snt, Milliseconds(hop.AvgTime),
               Milliseconds(hop.BestTime), Milliseconds(hop.WorstTime));
  }
  fmt::print("wall_seconds={:.6f}\n", wall.count());
  return 0;
}

int Many(const std::string& file, int64_t count, int64_t max_hops, double horizon_seconds) {
  std::vector<std::string> destinations;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are dropped so that they do not become destinations. Repeated addresses are
    // kept, and each is traced on its own.
    if (!line.empty()) destinations.push_back(line);
  }
  // With no destinations no trace would start, so no callback would ever call done, and the
  // averages below would divide by zero.
  if (destinations.empty()) {
    std::fprintf(stderr, "no addresses in %s\n", file.c_str());
    return 2;
  }
  const auto horizon = std::chrono::duration_cast<reachmeter::Duration>(
      std::chrono::duration<double>(horizon_seconds));

  // Lives outside the lambda because the last trace's callback writes it by reference; it is read
  // only after RunOn has returned.
  uint64_t probes = 0;
  reachmeter::ProbeEngine engine;
  const auto start = std::chrono::steady_clock::now();
  const auto results = reachmeter::testing::RunOn<std::vector<MtrResult>>(engine, 
      [&](EchoTransport& transport, std::function<void(std::vector<MtrResult>)> done) {
        // The lambda returns once the traces are started, so what they share is held by
        // shared_ptr. Each callback carries copies, which keep the counter, the results and the
        // remaining count alive until the last trace ends.
        auto counting = std::make_shared<CountingTransport>(transport);
        // Sized up front so that a trace can finish in any order and still fill its own slot; the
        // results stay in the order of the file.
        auto out = std::make_shared<std::vector<MtrResult>>(destinations.size());
        auto left = std::make_shared<size_t>(destinations.size());
        for (size_t i = 0; i < destinations.size(); ++i) {
          reachmeter::RunMTR(
              *counting, destinations[i], std::chrono::seconds(1), max_hops, count,
              [counting, out, left, done, i, &probes](MtrResult r) {
                (*out)[i] = std::move(r);
                // With three destinations the count goes 3, 2, 1 and the first two callbacks leave
                // here. The third brings it to 0 and goes on, so done is called exactly once.
                if (--*left > 0) return;
                // Read only when every trace has ended, so the total covers all of them.
                probes = counting->sent();
                done(std::move(*out));
              },
              horizon);
        }
      });
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

  // Running totals over the traces that reported a hop at one TTL. The divisor is that number of
  // traces, not the number of destinations, since traces can differ in length.
  struct PerTtl {
    double loss_sum = 0;
    double loss_max = 0;
    int traces = 0;
    int known = 0;
    int64_t snt = 0;
  };
  // An ordered map, so the report prints in rising TTL. A TTL seen for the first time starts from
  // the zeros above.
  std::map<int64_t, PerTtl> per_ttl;
  int unknown = 0;
  for (const MtrResult& r : results) {
    for (const auto& hop : r.Hops) {
      // Two traces with losses of 0.0 and 0.5 at the same TTL give loss_sum 0.5 and traces 2,
      // printed as a mean of 0.250 and a maximum of 0.500.
      PerTtl& p = per_ttl[hop.TTL];
      p.loss_sum += hop.Loss;
      p.loss_max = std::max(p.loss_max, hop.Loss);
      ++p.traces;
      p.snt += hop.Snt;
      if (hop.Success) {
        ++p.known;
      } else {
        ++unknown;
      }
    }
  }
  // An entry exists only if some hop created it, so traces is at least 1 and the divisions are
  // sound.
  for (const auto& [ttl, p] : per_ttl) {
    fmt::print("{:>3} loss_mean={:.3f} loss_max={:.3f} known={}/{} snt_mean={:.1f}\n", ttl,
               p.loss_sum / p.traces, p.loss_max, p.known, p.traces,
               static_cast<double>(p.snt) / p.traces);
  }
  fmt::print("probes_per_trace={:.1f}\n",
             static_cast<double>(probes) / static_cast<double>(results.size()));
  fmt::print("unknown_hops={}\n", unknown);
  fmt::print("wall_seconds={:.6f}\n", wall.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With more than four arguments after the flag this test fails, and the check below then prints
  // the usage text.
  if (argc >= 3 && std::string(argv[1]) == "--many" && argc <= 6) {
    return Many(argv[2], argc > 3 ? std::atoll(argv[3]) : 10, argc > 4 ? std::atoll(argv[4]) : 30,
                argc > 5 ? std::atof(argv[5])
                         : std::chrono::duration<double>(reachmeter::kMtrPacingHorizon).count());
  }
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr,
                 "usage: %s DESTINATION [COUNT] [MAX_HOPS]\n"
                 "       %s --many FILE [COUNT] [MAX_HOPS] [HORIZON_SECONDS]\n",
                 argv[0], argv[0]);
    return 2;
  }
  return One(argv[1], argc > 2 ? std::atoll(argv[2]) : 10, argc > 3 ? std::atoll(argv[3]) : 30);
}
