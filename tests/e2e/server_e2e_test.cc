// Drives the real binary on a free loopback port.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "support/service.h"
#include "support/support.h"

namespace reachmeter::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Walks through the routes of one running service, then the formats of /metrics, and last the
// output of a shutdown, which is complete only after the process has exited.
TEST(ServerE2E, RoutesAnswerAndSigtermStopsGracefully) {
  Service svc;
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();

  auto root = HttpGet(svc.URL("/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.Header("content-type"), "text/html; charset=UTF-8");
  EXPECT_THAT(root.body, HasSubstr("<title>reachmeter</title>"));
  EXPECT_THAT(root.body, HasSubstr("<h1>reachmeter</h1>"));
  EXPECT_THAT(root.body, HasSubstr("<a href=\"/metrics\">Metrics</a>"));
  EXPECT_THAT(root.body, HasSubstr("<a href=\"/healthz\">Health Check</a>"));
  EXPECT_THAT(root.body, HasSubstr("Version: 1.0.0"));

  // The query string must not affect routing, and the three methods must get the same status and
  // type.
  for (std::string method : {"GET", "POST", "HEAD"}) {
    auto health = HttpGet(svc.URL("/healthz?probe=1"), {}, method);
    EXPECT_EQ(health.status, 200) << method;
    EXPECT_EQ(health.Header("content-type"), "application/json") << method;
    // An answer to HEAD carries no body, so only its status and headers are compared.
    if (method != "HEAD") {
      EXPECT_EQ(health.body,
                "{\"status\":\"ok\",\"message\":\"reachmeter is running normally.\"}\n");
    }
  }

  auto icon = HttpGet(svc.URL("/favicon.ico"));
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("content-type"), "image/x-icon");
  // The exact size of the icon served; replacing the icon means updating this number.
  EXPECT_EQ(icon.body.size(), 4286u);

  // Paths match exactly: a trailing slash or a further segment is not found, and "/" does not
  // catch unknown paths.
  for (std::string path : {"/index.html", "/metrics/", "/healthz/x"}) {
    auto missing = HttpGet(svc.URL(path));
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "404 page not found\n") << path;
    EXPECT_EQ(missing.Header("content-type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(missing.Header("x-content-type-options"), "nosniff") << path;
  }

  auto text = HttpGet(svc.URL("/metrics"));
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(text.Header("vary"), "Accept-Encoding");
  EXPECT_EQ(text.Header("content-encoding"), "");

  auto gz = HttpGet(svc.URL("/metrics"), {"Accept-Encoding: gzip"});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("content-encoding"), "gzip");
  // Fatal, because the next two lines index the body. They check for the two bytes every gzip
  // stream starts with, so the header alone is not taken as proof.
  ASSERT_GE(gz.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz.body[1]), 0x8b);

  // Protobuf has the higher weight, 0.7 against 0.3 for text, so it must win. The answer names the
  // type without the q parameter.
  auto pb = HttpGet(svc.URL("/metrics"),
                    {"Accept: application/vnd.google.protobuf;"
                     "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
                     "text/plain;version=0.0.4;q=0.3"});
  EXPECT_EQ(pb.status, 200);
  EXPECT_EQ(pb.Header("content-type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");

  svc.child().Signal(SIGTERM);
  auto code = svc.child().Wait(10s);
  // An empty result means the process did not exit within ten seconds.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  const std::string port = std::to_string(svc.port());
  // Compares the whole of standard output, so any additional line, even a final newline, fails the
  // test.
  EXPECT_EQ(svc.child().Stdout(), "Listening and serving reachmeter on [http://127.0.0.1:" + port +
                                      "]\nShutting down server...");
  const std::string logs = svc.Logs();
  // The explicit std::string wrappers give all elements one type, which a braced list in a
  // range-for needs. Each line is looked up on its own; their order is not checked.
  for (const std::string& line :
       {"Server is running on 127.0.0.1:" + port,
        std::string("service received signal: terminated"), std::string("Stopping Server"),
        std::string("Shutting down server..."), std::string("Server gracefully stopped"),
        std::string("Exit exporter server completed")}) {
    EXPECT_THAT(logs, HasSubstr(line));
  }
}

// The second signal follows at once, without waiting for the first to take effect. Status 0 shows
// that it did not kill the process, and the log must name the interrupt.
TEST(ServerE2E, SigintStopsWithStatusZeroAndASecondSignalIsIgnored) {
  Service svc;
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  svc.child().Signal(SIGINT);
  svc.child().Signal(SIGTERM);
  auto code = svc.child().Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_THAT(svc.Logs(), HasSubstr("service received signal: interrupt"));
  EXPECT_THAT(svc.Logs(), HasSubstr("Server gracefully stopped"));
}

// The default action of each of these signals is to end the process, so a service that still
// answers must have ignored or handled them.
TEST(ServerE2E, SignalsWithoutAMeaningHereAreIgnored) {
  Service svc;
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
    svc.child().Signal(sig);
    // The answer comes after the signal has been delivered.
    EXPECT_EQ(HttpGet(svc.URL("/healthz")).status, 200) << strsignal(sig);
    EXPECT_TRUE(svc.child().Running()) << strsignal(sig);
  }
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

// The launcher points standard error at a process substitution that exits at once, and waits for
// it so that the reader is surely gone. Then exec replaces the shell, so signals reach the service
// itself. The last "bash" only fills $0, which leaves the service's command line in "$@".
TEST(ServerE2E, ClosedStandardErrorDoesNotEndIt) {
  // Standard error is a pipe whose reader has already gone: every write to
  // it fails with EPIPE.
  Service svc({.launcher = {"/bin/bash", "-c", "exec 2> >(:); wait $!; exec \"$@\"", "bash"}});
  // Standard error is not added to the message here, as it goes into the broken pipe.
  ASSERT_TRUE(svc.WaitReady());
  EXPECT_EQ(HttpGet(svc.URL("/healthz")).status, 200);
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

// The flag names a file that the test never creates. The service must still become ready and
// answer /metrics, leaving the failure in its log.
TEST(ServerE2E, UnloadableProbeConfigurationStillServes) {
  TempDir elsewhere;
  Service svc({.extra_args = {"--config.file=" + elsewhere.File("missing.yaml")}});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  EXPECT_EQ(HttpGet(svc.URL("/metrics")).status, 200);
  svc.child().Signal(SIGTERM);
  EXPECT_EQ(svc.child().Wait(10s), std::optional<int>(0));
  EXPECT_THAT(svc.Logs(), HasSubstr("Loading network config failed: "));
}

TEST(ServerE2E, PortInUseExitsWithListenError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one. The socket stays open until the
  // service has exited, which keeps that port taken throughout.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  // No WaitReady here: the service is expected to exit by itself.
  Service svc({.port = port});
  auto code = svc.child().Wait(10s);
  ::close(fd);
  // Checked only after the socket is closed, since a failing ASSERT returns from the test at once.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string err =
      "listening on 127.0.0.1:" + std::to_string(port) + ": binding: address already in use";
  // The same error text must appear on standard error and, under two different prefixes, in the
  // log.
  EXPECT_THAT(svc.child().Stderr(), HasSubstr(err + "\n"));
  EXPECT_THAT(svc.Logs(), HasSubstr("ListenAndServe Error: " + err));
  EXPECT_THAT(svc.Logs(), HasSubstr("Run error: " + err));
  EXPECT_THAT(svc.Logs(), HasSubstr("Exit exporter server completed"));
}

// The configured path replaces /metrics rather than adding to it, and the link on the root page
// follows.
TEST(ServerE2E, CustomMetricsPath) {
  Service svc({.extra_settings = "metricsPath: /probe/metrics\n"});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  auto metrics = HttpGet(svc.URL("/probe/metrics"));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(HttpGet(svc.URL("/metrics")).status, 404);
  EXPECT_THAT(HttpGet(svc.URL("/")).body, HasSubstr("<a href=\"/probe/metrics\">Metrics</a>"));
}

struct SetUpFailureCase {
  std::string name;
  std::string settings;
  std::string message;
  // The default lets cases about other settings leave the log size out.
  std::string max_size = "10000000";
};
// Shows the case by its name in test listings.
void PrintTo(const SetUpFailureCase& c, std::ostream* os) { *os << c.name; }

class SetUpFailure : public ::testing::TestWithParam<SetUpFailureCase> {};

// Starts the service with settings it must refuse and waits for it to exit by itself.
TEST_P(SetUpFailure, ExitsWithStatusOne) {
  Service svc({.extra_settings = GetParam().settings, .max_size = GetParam().max_size});
  auto code = svc.child().Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string logs = svc.Logs();
  EXPECT_THAT(logs, HasSubstr(GetParam().message));
  // Logged by the failing step's caller and again by the entry routine.
  const auto first = logs.find("SetUp error: ");
  // Fatal, because npos + 1 wraps to 0 and the next search would start from the beginning. From a
  // real hit, starting one character further on can only find a second occurrence.
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(logs.find("SetUp error: ", first + 1), std::string::npos);
  // The refusal has to come before the service announces its address.
  EXPECT_THAT(svc.child().Stdout(), Not(HasSubstr("Listening")));
}

// One metrics path collides with the fixed /healthz route and the other lacks the leading slash.
// BadLogSize keeps the settings valid and passes "big" as the size instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetUpFailure,
    ::testing::Values(SetUpFailureCase{"MetricsPathTakenByHealth", "metricsPath: /healthz\n",
                                       "SetUp error: invalid metrics path \"/healthz\""},
                      SetUpFailureCase{"MetricsPathNotAbsolute", "metricsPath: metrics\n",
                                       "SetUp error: invalid metrics path \"metrics\""},
                      SetUpFailureCase{"BadLogSize", "", "Parsing log size failed: ", "big"}),
    [](const auto& p) { return p.param.name; });

struct CommandLineCase {
  std::string name;
  // Without the program name, which the test puts in front.
  std::vector<std::string> args;
  int status;
  std::string stderr_text;
};
// Shows the case by its name in test listings.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Runs the binary directly with just the arguments of the case. Standard output must stay empty in
// each of them, so the help text is expected on standard error too.
TEST_P(CommandLine, ParseOutcome) {
  TempDir dir;
  std::vector<std::string> argv = {REACHMETER_BINARY};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  ChildProcess child(argv, dir.path());
  auto code = child.Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, GetParam().status);
  EXPECT_THAT(child.Stderr(), HasSubstr(GetParam().stderr_text));
  EXPECT_EQ(child.Stdout(), "");
}

// Bad values are given both as "--flag=value" and as a separate argument. After "--" even
// "--insecure" counts as a positional argument and is refused like "extra". Only the help case
// exits with 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, "Show help."},
        CommandLineCase{"UnknownFlag",
                        {"--port", "1"},
                        1,
                        "reachmeter: error: unknown long flag '--port', try --help\n"},
        CommandLineCase{"BadDuration",
                        {"--rate_limit_interval=abc"},
                        1,
                        "reachmeter: error: invalid value 'abc' for flag '--rate_limit_interval'"},
        CommandLineCase{"BadInteger", {"--rate_limit_size", "x"}, 1, ", try --help\n"},
        CommandLineCase{"MissingValue", {"-c"}, 1, "reachmeter: error: "},
        CommandLineCase{
            "Positional", {"extra"}, 1, "reachmeter: error: unexpected extra, try --help"},
        CommandLineCase{"AfterDashes",
                        {"--", "--insecure"},
                        1,
                        "reachmeter: error: unexpected --insecure, try --help"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace reachmeter::testing
