// What operators use beside the probes, through the real binary: --version,
// the exporter's own metrics, reloads of the probe configuration, and the
// example Grafana dashboard against a real exposition.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
// Only to quiet Boost's notice about its old global placeholders.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "support/exposition_parse.h"
#include "support/lab.h"
#include "support/service.h"
#include "support/support.h"
#include "support/wait.h"

namespace reachmeter::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The sections every loadable probe configuration needs (all four intervals).
const char kSections[] =
    "icmp: {interval: 5s}\n"
    "mtr: {interval: 5s, timeout: 1s, max-hops: 3, count: 1}\n"
    "tcp: {interval: 5s}\n"
    "http_get: {interval: 5s}\n";

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<double> Find(const std::vector<Sample>& samples, const std::string& name,
                           const Labels& labels = {}) {
  for (const auto& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

bool HasName(const std::vector<Sample>& samples, const std::string& target_name) {
  return std::any_of(samples.begin(), samples.end(), [&](const Sample& s) {
    auto it = s.labels.find("name");
    return it != s.labels.end() && it->second == target_name;
  });
}

// The service with its probe configuration, which the test rewrites, in a
// file of its own; in `lab`'s prober namespace when given.
ServiceOptions Operated(const std::string& probe_config, const testlab::Lab* lab = nullptr) {
  return {.log_settings = "  level: info\n",
          .max_size = "",
          .lab = lab,
          .probe_config = probe_config,
          .stop_on_destruction = true};
}

// The samples of a scrape; a failure for each line that is not one.
std::vector<Sample> Scrape(const Service& svc) {
  auto r = svc.Get("/metrics");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  std::vector<std::string> malformed;
  auto samples = ParseSamples(r.body, &malformed);
  for (const auto& line : malformed) ADD_FAILURE() << "not a sample: " << line;
  return samples;
}

// A TCP target on the service's own port: probed without privileges.
std::string SelfTcpTarget(const std::string& name, int port) {
  return fmt::format("  - {{name: {}, host: 127.0.0.1, port: \"{}\", type: TCP}}\n", name, port);
}

// With fewer and fewer descriptors allowed, set-up fails somewhere (there is
// not always one left for the log file); when the probing engine is where it
// fails, the service says so and exits 1 rather than carrying on with an
// engine that cannot run.
TEST(OperationsE2E, ProbingEngineWithoutDescriptorsStopsSetUp) {
  if (kUnderSanitizer) {
    GTEST_SKIP() << "the sanitizer's runtime needs descriptors and address space";
  }
  const std::string prlimit = FindProgram("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  for (int limit = 64; limit > 3; --limit) {
    SCOPED_TRACE("open-file limit " + std::to_string(limit));
    Service svc({.launcher = {prlimit, "--nofile=" + std::to_string(limit)},
                 .probe_config = std::string(kSections) + "targets: []\n"});
    // Listening is as far as set-up goes (with no descriptor left for a
    // connection, it may not answer).
    ASSERT_TRUE(WaitFor(10s, 10ms, [&] {
      return !svc.child().Running() || svc.child().Stdout().starts_with("Listening");
    })) << "neither listened nor exited";
    if (svc.child().Running()) continue;
    const auto code = svc.child().Wait(10s);
    ASSERT_TRUE(code.has_value());
    const std::string err = svc.child().Stderr();
    if (err.find("starting the probing engine: ") == std::string::npos) continue;
    EXPECT_EQ(*code, 1);
    EXPECT_THAT(err, ContainsRegex("starting the probing engine: (epoll_create1|eventfd): too "
                                   "many open files\n$"));
    return;
  }
  FAIL() << "no open-file limit made set-up fail at the probing engine";
}

TEST(OperationsE2E, VersionPrintsTheVersionAndExits) {
  TempDir dir;
  ChildProcess child({REACHMETER_BINARY, "--version"}, dir.path());
  EXPECT_EQ(child.Wait(10s), std::optional<int>(0));
  EXPECT_THAT(child.Stdout(),
              ContainsRegex("^reachmeter version [0-9]+\\.[0-9]+\\.[0-9]+ \\(revision "
                            "([0-9a-f]+|unknown)\\)\n$"));
}

TEST(OperationsE2E, SelfMetricsFollowTheFamiliesAndArePlausible) {
  const double started = Now();
  Service svc(Operated(std::string(kSections) + "targets: []\n"));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const auto scrape = svc.Get("/metrics");
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  const double scraped = Now();
  const auto samples = ParseSamples(scrape.body);

  // Every one with its help and type, after every family sample.
  size_t last_family = 0, first_self = samples.size();
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::string& n = samples[i].name;
    if (n.starts_with("process_") || n.starts_with("reachmeter_")) {
      first_self = std::min(first_self, i);
    } else {
      last_family = i;
    }
  }
  EXPECT_LT(last_family, first_self) << scrape.body;
  const std::pair<const char*, const char*> typed[] = {
      {"reachmeter_build_info", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"reachmeter_collect_duration_seconds", "gauge"},
      {"reachmeter_config_last_reload_successful", "gauge"},
      {"reachmeter_config_last_reload_success_timestamp_seconds", "gauge"},
  };
  for (const auto& [name, type] : typed) {
    EXPECT_THAT(scrape.body, ContainsRegex(fmt::format("\n# HELP {} [^\n]+\n# TYPE {} {}\n{}[{{ ]",
                                                       name, name, type, name)));
  }

  std::string version;
  for (const auto& s : samples) {
    if (s.name != "reachmeter_build_info") continue;
    EXPECT_EQ(s.value, 1);
    version = s.labels.at("version");
    EXPECT_THAT(s.labels.at("revision"), ContainsRegex("^([0-9a-f]+|unknown)$"));
  }
  TempDir dir;
  ChildProcess version_flag({REACHMETER_BINARY, "--version"}, dir.path());
  version_flag.Wait(10s);
  EXPECT_THAT(version_flag.Stdout(), HasSubstr(" version " + version + " "));

  const auto value = [&](const std::string& name, const Labels& labels = {}) {
    auto v = Find(samples, name, labels);
    EXPECT_TRUE(v.has_value()) << name;
    return v.value_or(-1);
  };
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GT(value("process_open_fds"), 2);
  EXPECT_LE(value("process_open_fds"), value("process_max_fds"));
  // Boot time is whole seconds, the start clock ticks.
  EXPECT_GE(value("process_start_time_seconds"), started - 2);
  EXPECT_LE(value("process_start_time_seconds"), scraped + 1);
  for (const char* family : {"ping", "tcp", "http_get", "mtr"}) {
    EXPECT_GE(value("reachmeter_collect_duration_seconds", {{"family", family}}), 0) << family;
  }
  EXPECT_EQ(value("reachmeter_config_last_reload_successful"), 1);
  EXPECT_GE(value("reachmeter_config_last_reload_success_timestamp_seconds"), started - 1);
  EXPECT_LE(value("reachmeter_config_last_reload_success_timestamp_seconds"), scraped + 1);
}

TEST(OperationsE2E, PostReloadOfABrokenFileKeepsTheOldTargets) {
  // The service probes its own port, which it learns once it exists.
  Service svc(Operated(std::string(kSections) + "targets: []\n"));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const std::string targets = "targets:\n" + SelfTcpTarget("a", svc.port());
  WriteFile(svc.probe_file(), std::string(kSections) + targets);
  auto ok = svc.Get("/-/reload", {}, "POST");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto samples = Scrape(svc);
  EXPECT_EQ(Find(samples, "tcp_targets"), 1);
  const auto loaded_at = Find(samples, "reachmeter_config_last_reload_success_timestamp_seconds");
  ASSERT_TRUE(loaded_at.has_value());

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    auto refused = svc.Get("/-/reload", {}, method);
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.Header("allow"), "POST") << method;
  }

  // A target more, but no intervals: the file fails its checks as a whole.
  WriteFile(svc.probe_file(), targets + SelfTcpTarget("b", svc.port()));
  auto failed = svc.Get("/-/reload", {}, "POST");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, HasSubstr("intervals (icmp,mtr,tcp,http_get) must be >0"));
  samples = Scrape(svc);
  EXPECT_EQ(Find(samples, "tcp_targets"), 1);
  EXPECT_TRUE(HasName(samples, "a"));
  EXPECT_FALSE(HasName(samples, "b"));
  EXPECT_EQ(Find(samples, "reachmeter_config_last_reload_successful"), 0);
  EXPECT_EQ(Find(samples, "reachmeter_config_last_reload_success_timestamp_seconds"), loaded_at);
  EXPECT_THAT(svc.LogFile(),
              ContainsRegex("\\[ERROR\\] [^\n]*\\]:  Reloading network config \\(POST "
                            "/-/reload\\) failed: intervals"));

  WriteFile(svc.probe_file(), std::string(kSections) + targets + SelfTcpTarget("b", svc.port()));
  EXPECT_EQ(svc.Get("/-/reload", {}, "POST").status, 200);
  samples = Scrape(svc);
  EXPECT_EQ(Find(samples, "tcp_targets"), 2);
  EXPECT_TRUE(HasName(samples, "b"));
  EXPECT_EQ(Find(samples, "reachmeter_config_last_reload_successful"), 1);
}

// The process's address space in bytes (VmSize), or 0.
uint64_t AddressSpaceBytes(pid_t pid) {
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Each thread's name, state, CPU ticks and where it sleeps in the kernel: what
// a process that has gone quiet is doing.
std::string ThreadStates(pid_t pid) {
  std::string out = "threads:\n";
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const std::string dir = task.path().string();
    std::string stat = ReadFile(dir + "/stat");
    if (!stat.empty() && stat.back() == '\n') stat.pop_back();
    out += stat + " wchan=" + ReadFile(dir + "/wchan") + "\n";
  }
  return out;
}

// A reload whose parse runs out of memory is a failed reload like any other,
// whether SIGHUP or a request asked for it: logged, answered with its reason,
// counted, and the process carries on.
TEST(OperationsE2E, AReloadThatRunsOutOfMemoryFailsAndTheServiceCarriesOn) {
  if (kUnderSanitizer) {
    GTEST_SKIP() << "the sanitizer's runtime needs descriptors and address space";
  }
  const std::string prlimit = FindProgram("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  Service svc(Operated(std::string(kSections) + "targets: []\n"));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const uint64_t used = AddressSpaceBytes(svc.child().pid());
  ASSERT_GT(used, 0u);
  // Room for a thread or two, far from enough for the parse below.
  ChildProcess limit({prlimit, fmt::format("--pid={}", svc.child().pid()),
                      fmt::format("--as={}", used + (256 << 20))},
                     "/");
  ASSERT_EQ(limit.Wait(10s), std::optional<int>(0)) << limit.Stderr();
  // Some 15 MB of targets, below the size limit of a reload.
  std::string text = std::string(kSections) + "targets:\n";
  for (int i = 0; text.size() < (15 << 20); ++i) {
    text += fmt::format("  - {{name: t{}, host: 127.0.0.1, port: \"1\", type: TCP}}\n", i);
  }
  WriteFile(svc.probe_file(), text);

  // Reading that much takes a while on a loaded machine: the request waits
  // for the answer however long it takes, short of a hang.
  HttpOptions patient;
  patient.timeout = 120s;
  auto failed = svc.Get("/-/reload", {}, "POST", patient);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "failed to reload config: out of memory\n");
  EXPECT_EQ(Find(Scrape(svc), "reachmeter_config_last_reload_successful"), 0);
  EXPECT_THAT(svc.LogFile(), HasSubstr("Reloading network config (POST /-/reload) failed: out of "
                                       "memory"));

  // Filling the address space that is left takes seconds, and longer on a
  // loaded machine.
  svc.child().Signal(SIGHUP);
  EXPECT_TRUE(WaitFor(60s, 10ms,
                      [&] {
                        return svc.LogFile().find(
                                   "Reloading network config (SIGHUP) failed: out of memory") !=
                               std::string::npos;
                      }))
      << svc.LogFile() << ThreadStates(svc.child().pid());
  EXPECT_TRUE(svc.child().Running());
  EXPECT_EQ(Find(Scrape(svc), "tcp_targets"), 0);
}

// Whoever can replace the configuration file cannot make a reload wait for
// ever (a FIFO) or fill memory, and reloads never hold up the server: the
// refusals are answered with their reason, /healthz answers while reloads
// queue, and SIGTERM still ends the process.
TEST(OperationsE2E, ReloadsRefuseWhatIsNotARegularFileOfBoundedSize) {
  Service svc(Operated(std::string(kSections) + "targets: []\n"));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const std::string path = svc.probe_file();
  struct Case {
    std::string name;
    std::function<void()> replace;
    std::string error;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a directory", [&] { std::filesystem::create_directory(path); }, "not a regular file"},
      {"a device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "not a regular file"},
      {"too large", [&] { WriteFile(path, std::string((16 << 20) + 1, '#')); },
       "larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    c.replace();
    // A few at once: they share one load, on no thread that serves connections.
    std::vector<std::thread> posts;
    std::vector<HttpResponse> answers(8);
    for (auto& a : answers) posts.emplace_back([&] { a = svc.Get("/-/reload", {}, "POST"); });
    EXPECT_EQ(svc.Get("/healthz").status, 200) << c.name;
    for (auto& t : posts) t.join();
    for (const auto& a : answers) {
      EXPECT_EQ(a.status, 500) << c.name;
      EXPECT_EQ(a.body, "failed to reload config: reading config file: read " + path + ": " +
                            c.error + "\n")
          << c.name;
    }
  }
  svc.child().Signal(SIGTERM);
  EXPECT_EQ(svc.child().Wait(10s), std::optional<int>(0));
}

// SIGTERM ends the process within about the stop's one second even while a
// scrape waits for probes that run far longer: they are abandoned.
TEST(OperationsE2E, SigtermDuringALongScrapeEndsTheProcessAtOnce) {
  // Takes connections into its backlog and never answers them.
  UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Service svc(Operated(fmt::format(
      "icmp: {{interval: 5s}}\nmtr: {{interval: 5s, timeout: 1s, max-hops: 3, count: 1}}\n"
      "tcp: {{interval: 5s}}\nhttp_get: {{interval: 5s, timeout: 12s}}\n"
      "targets:\n  - {{name: silent, host: \"http://127.0.0.1:{}/\", type: HTTPGet}}\n",
      ntohs(addr.sin_port))));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  std::thread scrape([&] { (void)svc.Get("/metrics"); });
  // The probe is in flight once its connection waits on the silent listener.
  pollfd pfd{silent.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 10'000), 1);

  svc.child().Signal(SIGTERM);
  // Well before the probe's own 12 s.
  EXPECT_EQ(svc.child().Wait(5s), std::optional<int>(0)) << svc.LogFile();
  scrape.join();
  EXPECT_THAT(svc.LogFile(), HasSubstr("Server shutdown timed out"));
}

// SIGHUP in the network lab: the far target stops answering echo requests
// after the first scrape, so a fresh ping of it reads status 0 while a
// cached result still reads 1.
class ReloadLabE2E : public testlab::LabTest {};

TEST_F(ReloadLabE2E, SighupAddsATargetAndKeepsTheCachedResults) {
  const std::string target = lab().Addr("target");
  ASSERT_FALSE(FindProgram("ip").empty());
  const auto ping = [&](const std::string& name) {
    return fmt::format("  - {{name: {}, host: {}, type: ICMP}}\n", name, target);
  };
  const std::string head = std::string(kSections) + "targets:\n";
  Service svc(Operated(head + ping("kept"), &lab()));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const auto status = [&](const std::vector<Sample>& samples, const std::string& name) {
    return Find(samples, "ping_status",
                {{"name", name}, {"target", target}, {"target_ip", target}});
  };
  ASSERT_EQ(status(Scrape(svc), "kept"), 1);

  ASSERT_EQ(lab().Exec("t", "sysctl -qw net.ipv4.icmp_echo_ignore_all=1").status, 0);
  WriteFile(svc.probe_file(), head + ping("kept") + ping("added"));
  svc.child().Signal(SIGHUP);
  ASSERT_TRUE(WaitFor(10s, 50ms, [&] {
    return svc.LogFile().find("Network config reloaded (SIGHUP) from: ") != std::string::npos;
  })) << svc.LogFile();

  // Well within the 15 s the ping results are kept.
  const auto samples = Scrape(svc);
  EXPECT_EQ(Find(samples, "ping_targets"), 2);
  EXPECT_EQ(status(samples, "kept"), 1);
  EXPECT_EQ(status(samples, "added"), 0);
  EXPECT_EQ(Find(samples, "reachmeter_config_last_reload_successful"), 1);
  EXPECT_TRUE(svc.child().Running());
}

// The metric names a PromQL query refers to: identifiers outside label
// matchers, grouping lists, strings and range selectors that are not
// functions, aggregations or keywords. label_values(m, l) names m.
std::set<std::string> MetricNames(std::string query) {
  query = std::regex_replace(query, std::regex(R"(label_values\(\s*([^,]+),[^)]*\))"), " $1 ");
  for (const char* drop :
       {R"("(\\.|[^"\\])*")", R"(\{[^}]*\})", R"(\[[^\]]*\])",
        R"(\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\))", R"(\$\w+)"}) {
    query = std::regex_replace(query, std::regex(drop), " ");
  }
  static const std::set<std::string> kKeywords = {"and", "or", "unless", "bool", "offset"};
  std::set<std::string> names;
  const std::regex ident(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)\s*(\(?))");
  for (std::sregex_iterator it(query.begin(), query.end(), ident), end; it != end; ++it) {
    const std::string name = (*it)[1];
    if ((*it)[2].length() > 0 || kKeywords.count(name) > 0) continue;  // a function call
    names.insert(name);
  }
  return names;
}

// Every "expr" of the panels, and the query of every query variable.
void CollectQueries(const boost::property_tree::ptree& node, std::vector<std::string>& out) {
  for (const auto& [key, child] : node) {
    if (key == "expr") out.push_back(child.get_value<std::string>());
    if (key == "list") {
      for (const auto& [unused, variable] : child) {
        if (variable.get<std::string>("type", "") == "query") {
          out.push_back(variable.get<std::string>("query"));
        }
      }
    }
    CollectQueries(child, out);
  }
}

TEST(OperationsE2E, DashboardQueriesNameOnlyPublishedMetrics) {
  EXPECT_EQ(MetricNames(R"(max by (a, b) (x_total{c="}", d=~"$v"}[5m]) / y and on (e) z)"),
            (std::set<std::string>{"x_total", "y", "z"}));
  EXPECT_EQ(MetricNames("label_values(m_info, instance)"), std::set<std::string>{"m_info"});

  if (::geteuid() != 0) GTEST_SKIP() << "ping and MTR need raw sockets (root)";
  boost::property_tree::ptree dashboard;
  boost::property_tree::read_json(
      std::string(REACHMETER_SOURCE_DIR) + "/packaging/grafana/reachmeter-dashboard.json",
      dashboard);
  std::vector<std::string> queries;
  CollectQueries(dashboard, queries);
  ASSERT_GE(queries.size(), 10u);

  // Every family on loopback: ping (continuous, for its panels) and MTR, the
  // service's own port and health answer.
  Service svc(Operated(std::string(kSections) + "targets: []\n"));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  std::string sections = kSections;
  sections.replace(sections.find("{interval: 5s}"), 14, "{interval: 100ms, continuous: true}");
  WriteFile(svc.probe_file(), sections + "targets:\n" +
                                  "  - {name: lo, host: 127.0.0.1, type: ICMP+MTR}\n" +
                                  SelfTcpTarget("self", svc.port()) +
                                  fmt::format("  - {{name: health, host: \"{}\", type: HTTPGet}}\n",
                                              LoopbackURL(svc.port(), "/healthz")));
  ASSERT_EQ(svc.Get("/-/reload", {}, "POST").status, 200);
  std::set<std::string> published;
  // The background pings start within a second of the reload.
  for (int i = 0; i < 50 && !published.contains("ping_loss_percent"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    published.clear();
    for (const auto& s : Scrape(svc)) published.insert(s.name);
  }

  std::set<std::string> used;
  for (const auto& q : queries) {
    for (const auto& name : MetricNames(q)) {
      EXPECT_TRUE(published.count(name) > 0) << name << " in " << q;
      used.insert(name);
    }
  }
  for (const char* shown :
       {"ping_loss_percent", "ping_rtt_seconds", "ping_sent_total", "ping_answered_total",
        "ping_round_trip_seconds_bucket", "mtr_rtt_seconds", "tcp_connection_status",
        "tcp_connection_seconds", "http_get_status", "http_get_seconds"}) {
    EXPECT_TRUE(used.count(shown) > 0) << shown;
  }
}

}  // namespace
}  // namespace reachmeter::testing
