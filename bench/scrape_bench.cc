// Times one collector scrape (MetricsRegistry::Gather over a registered
// Reachmeter) with 1 and with 20 unreachable ping targets, and with 200
// reachable loopback addresses, and prints the ratio of 20 to 1 (near 1 when
// silent targets wait side by side).
//
// Run by hand as root: it brings up the network lab (tests/lab/lab.sh, or
// $REACHMETER_LAB_SCRIPT) under a name of its own and removes it on every
// way out. The unreachable targets sit in the lab's blackhole subnet.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/reachmeter.h"
#include "support/collect_now.h"

namespace reachmeter {
namespace {

namespace fs = std::filesystem;

std::string LabScript() {
  if (const char* s = std::getenv("REACHMETER_LAB_SCRIPT")) return s;
  return (fs::path(__FILE__).parent_path().parent_path() / "tests" / "lab" / "lab.sh").string();
}

char g_lab[64];

void LabDown() {
  if (g_lab[0] == '\0') return;
  const std::string cmd = "bash '" + LabScript() + "' down " + g_lab + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "lab down %s failed\n", g_lab);
  g_lab[0] = '\0';
}

void OnSignal(int sig) {
  LabDown();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The lab, up for the life of the object.
struct LabUp {
  bool ok = false;
  explicit LabUp(const std::string& name) {
    std::snprintf(g_lab, sizeof g_lab, "%s", name.c_str());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, OnSignal);
    const std::string cmd = "bash '" + LabScript() + "' up " + name + " >/dev/null";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~LabUp() { LabDown(); }
};

// Runs `fn` on a thread inside the namespace `ns`; the threads it starts
// inherit the namespace.
bool RunIn(const std::string& ns, const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) return;
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

// Seconds one scrape takes over ICMP targets at `hosts`; `lost` counts the
// echoes that went unanswered.
double ScrapeSeconds(const std::vector<std::string>& hosts, double* lost = nullptr) {
  std::string yaml =
      "icmp: {interval: 5s}\nmtr: {interval: 5s, max-hops: 30, count: 10}\n"
      "tcp: {interval: 5s}\nhttp_get: {interval: 15s}\ntargets:\n";
  for (size_t i = 0; i < hosts.size(); ++i) {
    yaml += "  - {name: t" + std::to_string(i) + ", host: " + hosts[i] + ", type: ICMP}\n";
  }
  const fs::path path =
      fs::temp_directory_path() / ("reachmeter_scrape_bench_" + std::to_string(::getpid()));
  const fs::path resolv = path.string() + ".resolv";
  std::ofstream(path) << yaml;
  std::ofstream(resolv) << "";
  auto config = std::make_shared<SafeConfig>();
  auto st = config->ReloadConfigForHost(path.string(), "bench-host");
  fs::remove(path);
  if (!st) {
    std::fprintf(stderr, "configuration: %s\n", st.error().message.c_str());
    fs::remove(resolv);
    return -1;
  }
  // Literal addresses only; the resolver is given no name server at all.
  auto engine = std::make_shared<ProbeEngine>();
  auto collector = std::make_shared<Reachmeter>(
      std::make_shared<StructuredLogger>([](std::string_view) {}), config,
      ProbeContext{engine, Resolver::New(engine, {.resolv_conf_path = resolv.string()}),
                   std::make_shared<WorkPool>()});
  MetricsRegistry registry;
  if (!registry.Register(collector)) return -1;
  const auto start = std::chrono::steady_clock::now();
  auto families = reachmeter::testing::GatherNow(registry);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove(resolv);
  if (!families) {
    std::fprintf(stderr, "gather: %s\n", families.error().message.c_str());
    return -1;
  }
  if (lost) {
    *lost = 0;
    for (const auto& f : *families) {
      if (f.name != "ping_rtt_snt_fail_count") continue;
      for (const auto& m : f.metric) *lost += m.gauge.value;
    }
  }
  return seconds;
}

int Main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "scrape_bench needs root (raw sockets, network namespaces)\n");
    return 1;
  }
  const std::string name = "rmbench" + std::to_string(::getpid());
  LabUp lab(name);
  if (!lab.ok) {
    std::fprintf(stderr, "lab.sh up %s failed\n", name.c_str());
    return 1;
  }
  auto hosts = [](const std::string& prefix, int first, int n) {
    std::vector<std::string> out;
    for (int i = first; i < first + n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  double one = -1, twenty = -1, loopback = -1, lost = 0;
  const bool ran = RunIn(name + "-p", [&] {
    one = ScrapeSeconds(hosts("10.200.99.", 1, 1));
    twenty = ScrapeSeconds(hosts("10.200.99.", 1, 20));
    loopback = ScrapeSeconds(hosts("127.0.0.", 1, 200), &lost);
  });
  if (!ran || one < 0 || twenty < 0 || loopback < 0) {
    std::fprintf(stderr, "a scrape failed\n");
    return 1;
  }
  std::printf("1 unreachable ping target:    %7.3f s\n", one);
  std::printf("20 unreachable ping targets:  %7.3f s\n", twenty);
  std::printf("200 reachable addresses:      %7.3f s (%.0f of 600 echoes lost)\n", loopback, lost);
  std::printf("ratio 20 : 1 unreachable:     %7.3f\n", twenty / one);
  return 0;
}

}  // namespace
}  // namespace reachmeter

int main() { return reachmeter::Main(); }
