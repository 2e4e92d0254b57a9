// The levelled log as the real binary writes it: start-up lines on standard
// error, then the file form in the rotated log file.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/service.h"
#include "support/support.h"

namespace reachmeter::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One line of the file form: level, RFC 3339 time (trailing zeros of the
// fraction dropped), two spaces, the caller, then fields and message.
const std::regex kFileLine(R"(^\[(ERROR|WARNING|INFO|DEBUG)\] )"
                           R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))"
                           R"(  \[([^/\]][^\]]*):([1-9]\d*)\]: (.*)$)");

// The binary with `log_settings` in its log section, and its log in
// `log_path` (in the temp dir), without probe configuration; not started
// before Start().
ServiceOptions Logged(const std::string& log_settings, const std::string& log_path = "rm.log") {
  return {.log_settings = log_settings, .max_size = "", .log_path = log_path, .start = false};
}

// Waits until it answers, then stops it with SIGTERM; true on exit status 0.
bool ServeAndStop(Service& svc) { return svc.WaitReady() && svc.Stop() == std::optional<int>(0); }

TEST(LoggingE2E, FileFormAfterSetUpStartUpFormBefore) {
  Service svc(Logged("  level: info\n"));
  {
    // Local time with an offset (a POSIX zone rule, no zone database needed).
    ScopedEnv tz({{"TZ", "RMT-05:30"}});
    svc.Start();
  }
  ASSERT_TRUE(ServeAndStop(svc)) << svc.child().Stderr();

  const std::string file = svc.LogFile();
  const auto lines = Lines(file);
  ASSERT_FALSE(lines.empty());
  const std::string address = "127.0.0.1:" + std::to_string(svc.port());
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kFileLine)) << line;
    EXPECT_EQ(m[3].str(), "+05:30") << line;
    // The service's own lines carry no fields: exactly two spaces after "]:".
    EXPECT_EQ(m[6].str().substr(0, 1), " ") << line;
    EXPECT_NE(m[6].str().substr(1, 1), " ") << line;
  }
  // The caller is the source file relative to src/, whatever folder it was built in.
  const std::string running =
      "\\[INFO\\] [^ ]+  \\[server/routes\\.cc:[0-9]+\\]:  "
      "Server is running on 127\\.0\\.0\\.1:" +
      std::to_string(svc.port()) + "\n";
  EXPECT_THAT(file, ContainsRegex(running));

  // Every message after the switch is in the file, in order, and only there.
  const std::vector<std::string> after = {
      "Server is running on " + address,
      "reachmeter sucessfully setup. SetUp running.",
      "Runing  reachmeter",
      "service received signal: terminated",
      "Stopping Server",
      "Shutting down server...",
      "Server gracefully stopped",
      "Exit exporter server completed",
  };
  size_t at = 0;
  for (const auto& message : after) {
    const auto pos = file.find("]:  " + message + "\n", at);
    ASSERT_NE(pos, std::string::npos) << message << "\n" << file;
    at = pos;
  }
  EXPECT_EQ(lines.size(), after.size()) << file;

  // Standard error holds the start-up lines and nothing after them.
  EXPECT_EQ(svc.child().Stderr(),
            "level=info msg=\"reachmeter version: 1.0.0\"\n"
            "level=info msg=\"Loaded config file from: " +
                svc.settings() +
                "\"\n"
                "level=info msg=\"CommonConfig file loaded\"\n");
  EXPECT_THAT(file, Not(HasSubstr("Loaded config file from")));
}

struct LevelCase {
  std::string name;
  std::string level;
  bool info_lines;
  std::vector<std::string> first_lines;  // messages of the file's first lines
};
// Shows the case by its name in test listings.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LogLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevel, SelectsWhatReachesTheFile) {
  // A probe configuration that cannot be read gives one error line after the switch.
  ServiceOptions options = Logged("  level: \"" + GetParam().level + "\"\n");
  options.extra_args = {"--config.file=/nonexistent/reachmeter-probe.yaml"};
  Service svc(options);
  svc.Start();
  ASSERT_TRUE(ServeAndStop(svc)) << svc.child().Stderr();
  const std::string file = svc.LogFile();
  const auto lines = Lines(file);

  ASSERT_GE(lines.size(), GetParam().first_lines.size()) << file;
  for (size_t i = 0; i < GetParam().first_lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("[WARNING] ")) << lines[i];
    EXPECT_THAT(lines[i], HasSubstr("]:  " + GetParam().first_lines[i])) << i;
  }
  EXPECT_THAT(file, ContainsRegex("\\[ERROR\\] .*Loading network config failed: "));
  if (GetParam().info_lines) {
    EXPECT_THAT(file, HasSubstr("[INFO] "));
    EXPECT_THAT(file, HasSubstr("Exit exporter server completed"));
  } else {
    EXPECT_THAT(file, Not(HasSubstr("[INFO] ")));
  }
  // Whatever the threshold, nothing after the switch goes to standard error.
  EXPECT_THAT(svc.child().Stderr(), Not(HasSubstr("Loading network config failed")));
  EXPECT_THAT(svc.child().Stderr(), Not(HasSubstr("Exit exporter server completed")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLevel,
    ::testing::Values(LevelCase{"Warn", "warn", false, {}},
                      LevelCase{"UpperCaseInfo", "INFO", true, {}},
                      LevelCase{"Debug", "debug", true, {}},
                      LevelCase{"WarningIsUnknown",
                                "warning",
                                false,
                                {"unknown log level: warning, use default level: warn",
                                 "support level is [debug,info,warn]"}},
                      LevelCase{"EmptyIsUnknown",
                                "",
                                false,
                                {"unknown log level: , use default level: warn",
                                 "support level is [debug,info,warn]"}}),
    [](const auto& p) { return p.param.name; });

TEST(LoggingE2E, UnparsableMaxSizeEndsWithStatusOne) {
  Service svc(Logged("  max_size: 10XB\n"));
  svc.Start();
  auto code = svc.child().Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(svc.child().Stdout(), "");
  EXPECT_FALSE(FileExists(svc.log_path()));

  const std::string err = svc.child().Stderr();
  EXPECT_THAT(err, HasSubstr("level=error msg=\"Parsing log size failed: unhandled size name: "
                             "xb\"\n"));
  const std::string setup = "level=error msg=\"SetUp error: unhandled size name: xb\"\n";
  const auto first = err.find(setup);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(setup, first + setup.size()), std::string::npos) << err;
  const auto lines = Lines(err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "unhandled size name: xb");
  EXPECT_EQ(err.back(), '\n');
}

TEST(LoggingE2E, RotatesBySizeIntoANewDirectory) {
  constexpr size_t kMaxSize = 200;
  // The log directory does not exist yet: the rotator creates it.
  Service svc(Logged("  level: info\n  max_size: " + std::to_string(kMaxSize) + "B\n",
                     "logs/nested/rm.log"));
  svc.Start();
  // Requests write nothing to the log; set-up and stop messages fill it.
  ASSERT_TRUE(ServeAndStop(svc)) << svc.child().Stderr();

  const std::string base = svc.log_path();
  ASSERT_TRUE(FileExists(base));
  ASSERT_TRUE(FileExists(base + ".1"));
  ASSERT_TRUE(FileExists(base + ".2"));
  EXPECT_FALSE(FileExists(base + ".5"));

  // Oldest to newest, the files hold every line once, in order.
  std::string all;
  for (int i = 4; i >= 0; --i) {
    const std::string path = i == 0 ? base : base + "." + std::to_string(i);
    if (!FileExists(path)) continue;
    const std::string text = ReadFile(path);
    const auto lines = Lines(text);
    ASSERT_FALSE(lines.empty()) << path;
    // A file is rotated only once it has passed the limit, so only its last
    // line may take it past; a rotated file has passed it.
    EXPECT_LE(text.size() - lines.back().size() - 1, kMaxSize) << path;
    if (i > 0) {
      EXPECT_GT(text.size(), kMaxSize) << path;
    }
    all += text;
  }
  size_t at = 0;
  for (const std::string message :
       {"Server is running on ", "Runing  reachmeter", "Stopping Server",
        "Server gracefully stopped", "Exit exporter server completed"}) {
    const auto pos = all.find(message, at);
    ASSERT_NE(pos, std::string::npos) << message << "\n" << all;
    at = pos;
  }
  for (const auto& line : Lines(all)) EXPECT_TRUE(std::regex_match(line, kFileLine)) << line;
}

TEST(LoggingE2E, UnwritableLogPathLosesLinesButServes) {
  // The log directory would have to be made under a regular file.
  Service svc(Logged("  level: info\n", "plain-file/rm.log"));
  svc.dir().Write("plain-file", "");
  svc.Start();
  ASSERT_TRUE(ServeAndStop(svc)) << svc.child().Stderr();
  const std::string err = svc.child().Stderr();
  EXPECT_THAT(err, HasSubstr("Failed to write to log, "));
  // The lines themselves are lost, not moved to standard error.
  EXPECT_THAT(err, Not(HasSubstr("Server gracefully stopped")));
}

// True when unprivileged users may open ICMP datagram sockets
// (net.ipv4.ping_group_range admits group 65534).
bool NobodyMayPing() {
  std::istringstream in(ReadFile("/proc/sys/net/ipv4/ping_group_range"));
  long low = 1, high = 0;
  in >> low >> high;
  return low <= 65534 && 65534 <= high;
}

struct ProbeDebugCase {
  std::string name;
  std::string level;
  bool debug_lines;
};
// Shows the case by its name in test listings.
void PrintTo(const ProbeDebugCase& c, std::ostream* os) { *os << c.name; }

class ProbeDebugLines : public ::testing::TestWithParam<ProbeDebugCase> {};

// Probes that fail on loopback without sending anywhere else: a ping without
// ICMP sockets (the service runs as nobody), a port test and a GET of a port
// nothing listens on.
TEST_P(ProbeDebugLines, SayWhyProbesFailedAtDebugOnly) {
  const std::string setpriv = FindProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  if (NobodyMayPing()) GTEST_SKIP() << "ping_group_range lets nobody ping";
  const std::string closed = std::to_string(FreeLoopbackPort());
  const std::string port = "{name: port, host: 127.0.0.1, port: \"" + closed + "\", type: TCP}";
  const std::string web = "{name: web, host: \"http://127.0.0.1:" + closed + "/\", type: HTTPGet}";
  const std::string probe_config =
      "icmp: {interval: 5s}\n"
      "mtr: {interval: 5s, timeout: 1s, max-hops: 3, count: 1}\n"
      "tcp: {interval: 5s}\n"
      "http_get: {interval: 5s}\n"
      "targets:\n"
      "  - {name: echo, host: 127.0.0.1, type: ICMP}\n"
      "  - " +
      port + "\n  - " + web + "\n";
  Service svc({.log_settings = "  level: " + GetParam().level + "\n",
               .launcher = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                            "--inh-caps=-all", "--bounding-set=-all"},
               .probe_config = probe_config,
               .for_other_user = true});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  EXPECT_EQ(HttpGet(svc.URL("/metrics")).status, 200);
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));

  const std::string err = svc.child().Stderr();
  const std::vector<std::string> lines = {
      "level=DEBUG msg=\"Ping failed\" target=echo ip=127.0.0.1 error=\"listen ip4:icmp 0.0.0.0: "
      "socket: operation not permitted (raw), permission denied (datagram)\"\n",
      "level=DEBUG msg=\"Port test failed\" target=port ip=127.0.0.1 error=\"connect: connection "
      "refused\"\n",
      "level=DEBUG msg=\"HTTP GET failed\" target=web error=",
  };
  for (const auto& line : lines) {
    if (GetParam().debug_lines) {
      EXPECT_THAT(err, HasSubstr(line)) << err;
    } else {
      EXPECT_THAT(err, Not(HasSubstr(line))) << err;
    }
  }
  if (!GetParam().debug_lines) {
    EXPECT_THAT(err, Not(HasSubstr("level=DEBUG")));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeDebugLines,
                         ::testing::Values(ProbeDebugCase{"Debug", "debug", true},
                                           ProbeDebugCase{"Info", "info", false}),
                         [](const auto& p) { return p.param.name; });

struct LogFifoCase {
  std::string name;
  // A reader is there while the service starts and leaves once it serves, so
  // later writes fail with EPIPE; otherwise there is never a reader.
  bool reader_leaves;
};
// Shows the case by its name in test listings.
void PrintTo(const LogFifoCase& c, std::ostream* os) { *os << c.name; }

class LogFifo : public ::testing::TestWithParam<LogFifoCase> {};

TEST_P(LogFifo, LosesLinesButServesAndStops) {
  Service svc(Logged("  level: info\n", "rm.fifo"));
  ASSERT_EQ(::mkfifo(svc.log_path().c_str(), 0600), 0);
  int reader = -1;
  if (GetParam().reader_leaves) {
    // Not inherited by the service, which would be a reader of its own.
    reader = ::open(svc.log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }
  svc.Start();
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  if (reader >= 0) {
    char buf[4096];
    EXPECT_GT(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
  }
  EXPECT_EQ(svc.Stop(), std::optional<int>(0)) << svc.child().Stderr();
  EXPECT_THAT(svc.child().Stderr(), HasSubstr("Failed to write to log, "));
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFifo,
                         ::testing::Values(LogFifoCase{"NoReader", false},
                                           LogFifoCase{"ReaderLeaves", true}),
                         [](const auto& p) { return p.param.name; });

struct ExistingLogCase {
  std::string name;
  std::string max_age;
  bool rotated;
};
// Shows the case by its name in test listings.
void PrintTo(const ExistingLogCase& c, std::ostream* os) { *os << c.name; }

class ExistingLog : public ::testing::TestWithParam<ExistingLogCase> {};

TEST_P(ExistingLog, AppendedUnlessOlderThanMaxAge) {
  Service svc(Logged("  level: info\n  max_age: " + GetParam().max_age + "\n"));
  const std::string earlier = "[INFO] a line of an earlier run\n";
  std::ofstream(svc.log_path(), std::ios::binary) << earlier;
  // Its age counts from its last change: two hours ago.
  std::filesystem::last_write_time(svc.log_path(),
                                   std::filesystem::file_time_type::clock::now() - 2h);
  svc.Start();
  ASSERT_TRUE(ServeAndStop(svc)) << svc.child().Stderr();

  const std::string file = svc.LogFile();
  EXPECT_THAT(file, HasSubstr("Exit exporter server completed"));
  if (GetParam().rotated) {
    EXPECT_EQ(ReadFile(svc.log_path() + ".1"), earlier);
    EXPECT_THAT(file, Not(HasSubstr(earlier)));
  } else {
    EXPECT_TRUE(file.starts_with(earlier)) << file;
    EXPECT_FALSE(FileExists(svc.log_path() + ".1"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExistingLog,
                         ::testing::Values(ExistingLogCase{"YoungerAppends", "3h", false},
                                           ExistingLogCase{"OlderRotates", "1h", true}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace reachmeter::testing
