// Scrapes of the real binary against targets on loopback.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "support/exposition_parse.h"
#include "support/service.h"
#include "support/support.h"

namespace reachmeter::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

using LabelSet = Labels;

// The samples of a text exposition; every non-comment line must be one.
std::vector<Sample> ParseExposition(const std::string& text) {
  // Lines handed back in malformed become non-fatal failures, so the caller still gets the samples
  // that did parse and its own checks run too.
  std::vector<std::string> malformed;
  std::vector<Sample> samples = ParseSamples(text, &malformed);
  for (const auto& line : malformed) ADD_FAILURE() << "not a sample: " << line;
  return samples;
}

// The exporter's own metrics, which follow the probe families.
bool IsSelfMetric(const Sample& s) {
  // The prefix alone decides. The family metrics tested here start with ping_, mtr_, tcp_ or
  // http_get_, so they pass; a probe family named with either prefix would drop out of the
  // comparisons and counts below.
  return s.name.starts_with("process_") || s.name.starts_with("reachmeter_");
}

// Matches the name and the whole label set, not a subset: one label too many or too few gives
// nullopt. Callers compare the optional directly with a number, so an absent series fails the
// check just as a wrong value does.
std::optional<double> Find(const std::vector<Sample>& samples, const std::string& name,
                           const LabelSet& labels = {}) {
  for (const auto& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

// A loopback TCP listener on a free port.
struct Listener {
  // Binds with sin_port still zero, so the kernel picks a free port, which getsockname then reads
  // back. The steps are chained: if one fails, port keeps its initial -1.
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd.get(), 16) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }

  UniqueFd fd;
  // Stays -1 when the set-up failed; tests assert that it is above 0 before they use it.
  int port = -1;
};

// A loopback HTTP server: GET /ok answers 200 "hello", anything else 404.
class TinyHttpServer {
 public:
  // Public because the HTTP test derives the expected byte count from its length, 15.
  static constexpr const char kNotFound[] = "not found here\n";

  // The thread captures this and starts at once, using the other members, so they must already be
  // constructed.
  TinyHttpServer() : thread_([this] { Serve(); }) {}
  ~TinyHttpServer() {
    // Serve looks at the flag only between connections, so an idle server ends within about one 50
    // ms poll. The join has to come before the members go, as the thread uses them and a joinable
    // std::thread must not be destroyed.
    stop_ = true;
    thread_.join();
  }

  int port() const { return listener_.port; }
  // Counts accepted connections, including one that closed before it sent a full request.
  int requests() const { return requests_; }

 private:
  // Runs on thread_ and handles one connection at a time, start to finish; further clients wait in
  // the listen backlog.
  void Serve() {
    while (!stop_) {
      pollfd p{listener_.fd.get(), POLLIN, 0};
      // The short timeout is what brings the loop back to stop_ when nobody connects; a blocking
      // accept would hang the destructor.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[1024];
      // Reads up to the blank line that ends the headers, which may take several recv calls. On a
      // timeout, error or hang-up the loop stops and whatever arrived is still judged and
      // answered.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        // The two seconds apply to each wait for data, not to the request as a whole.
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Counted before the answer goes out, so a client that has its answer can rely on the count
      // including its request.
      ++requests_;
      // The space after the path makes the match exact: "/okay" or "/ok?x=1" gets the 404.
      const bool ok = request.starts_with("GET /ok ");
      const std::string body = ok ? "hello" : kNotFound;
      // Content-Length is 5 for "hello" and 15 for kNotFound, the values the test expects in
      // http_get_content_bytes.
      const std::string answer =
          std::string(ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
          "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      // The prober hangs up after the headers: no SIGPIPE for that.
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  // Members are initialised in this order, so thread_ must stay last: Serve reads the listener and
  // both atomics as soon as the thread runs.
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The sections every loadable probe configuration needs (all four intervals).
const char kSections[] =
    "icmp:\n  interval: 5s\n"
    "mtr:\n  interval: 5s\n  timeout: 1s\n  max-hops: 5\n  count: 1\n"
    "tcp:\n  interval: 5s\n"
    "http_get:\n  interval: 15s\n";

// The service with the probe configuration in a file of its own, logging at info.
ServiceOptions Probing(const std::string& probe_config) {
  // Designated initialisers must follow the order in which ServiceOptions declares its fields; a
  // field not named here keeps its default.
  return {.log_settings = "  level: info\n",
          .max_size = "",
          .probe_config = probe_config,
          .stop_on_destruction = true};
}

struct NoProbesCase {
  // Also becomes the test name suffix, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::string config;
  std::vector<std::string> series;  // "name value" of every sample
  std::string logged;
};
// Shows the case by its name in test listings.
void PrintTo(const NoProbesCase& c, std::ostream* os) { *os << c.name; }

class WithoutProbeTargets : public ::testing::TestWithParam<NoProbesCase> {};

// Reduces the scrape to "name value" strings without the exporter's own metrics and compares them
// with the case. The status must be 200 even where no series is expected.
TEST_P(WithoutProbeTargets, ScrapeHoldsOnlyTheFamilyGauges) {
  Service svc(Probing(GetParam().config));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  auto scrape = HttpGet(svc.URL("/metrics"));
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  std::vector<std::string> series;
  for (const auto& s : ParseExposition(scrape.body)) {
    if (IsSelfMetric(s)) continue;
    // The strings built below leave labels out, so without this check a labelled series could pass
    // for a plain gauge.
    EXPECT_TRUE(s.labels.empty()) << s.name;
    std::ostringstream text;
    // Default stream formatting prints a whole value without a fraction, hence "ping_up 1" in the
    // cases.
    text << s.name << " " << s.value;
    series.push_back(text.str());
  }
  // Order is ignored, but an extra, missing or repeated series fails.
  EXPECT_THAT(series, UnorderedElementsAreArray(GetParam().series)) << scrape.body;
  EXPECT_THAT(svc.LogFile(), HasSubstr(GetParam().logged));
}

// With an empty target list each of the four families still reports itself up with 0 targets,
// which makes eight series.
INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutProbeTargets,
    ::testing::Values(
        NoProbesCase{"NoTargets",
                     std::string(kSections) + "targets: []\n",
                     {"ping_up 1", "ping_targets 0", "tcp_up 1", "tcp_targets 0", "http_get_up 1",
                      "http_get_targets 0", "mtr_up 1", "mtr_targets 0"},
                     "Reachmeter initialized successfully with config: "},
        // Without http_get.interval the configuration fails its checks: the
        // service serves no probe metrics.
        NoProbesCase{"MissingInterval",
                     "icmp:\n  interval: 5s\nmtr:\n  interval: 5s\ntcp:\n  interval: 5s\n"
                     "targets:\n  - name: lo\n    host: 127.0.0.1\n    type: ICMP\n",
                     {},
                     "]:  Loading network config failed: intervals (icmp,mtr,tcp,http_get) must "
                     "be >0\n"}),
    [](const auto& p) { return p.param.name; });

// Takes one scrape of six configured targets, three HTTP, two TCP and one of an unknown type, and
// checks each family's series against what the loopback servers really did.
TEST(ScrapeE2E, HttpGetAndTcpTargetsOnLoopback) {
  // Declared before svc, as is the TCP listener, so both are destroyed after it and the targets
  // outlive the service that probes them.
  TinyHttpServer web;
  ASSERT_GT(web.port(), 0);
  const std::string base = "127.0.0.1:" + std::to_string(web.port());

  // A TCP listener that never accepts: the kernel completes the handshake.
  Listener listener;
  ASSERT_GT(listener.port, 0);
  const std::string open_port = std::to_string(listener.port);
  const std::string closed_port = std::to_string(FreeLoopbackPort());

  // Only the targets go through fmt::format, so a literal brace in them would need doubling. The
  // open port is quoted and the closed one is a bare number: both YAML forms have to work. The
  // type "tcp" differs from the allowed "TCP" only in case, which is enough to make it unknown.
  Service svc(Probing(std::string(kSections) + fmt::format(R"(targets:
  - name: ok
    host: http://{0}/ok
    type: HTTPGet
  - name: bare
    host: {0}/ok
    type: HTTPGet
  - name: missing
    host: http://{0}/missing
    type: HTTPGet
  - name: open
    host: 127.0.0.1
    port: "{1}"
    type: TCP
  - name: closed
    host: 127.0.0.1
    port: {2}
    type: TCP
  - name: weird
    host: 127.0.0.1
    port: 1
    type: tcp
)",
                                                           base, open_port, closed_port)));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  auto scrape = HttpGet(svc.URL("/metrics"));
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  const auto samples = ParseExposition(scrape.body);

  struct Get {
    std::string name, url;
    double status, bytes;
  };
  // The target label is the host as configured, so "bare" is looked up without a scheme. It has
  // status 0 and 0 bytes, while "missing" did get an answer and has 404 and 15 bytes.
  for (const Get& g : {Get{"ok", "http://" + base + "/ok", 200, 5}, Get{"bare", base + "/ok", 0, 0},
                       Get{"missing", "http://" + base + "/missing", 404,
                           static_cast<double>(std::string(TinyHttpServer::kNotFound).size())}}) {
    const LabelSet labels = {{"name", g.name}, {"target", g.url}};
    EXPECT_EQ(Find(samples, "http_get_status", labels), g.status) << g.name;
    EXPECT_EQ(Find(samples, "http_get_content_bytes", labels), g.bytes) << g.name;
    // The third series of each target; the failed "bare" target must have it as well.
    auto seconds =
        Find(samples, "http_get_seconds", {{"name", g.name}, {"target", g.url}, {"type", "Total"}});
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(seconds.has_value()) << g.name;
    EXPECT_GE(*seconds, 0) << g.name;
  }
  // The last target answered, though an earlier one failed.
  EXPECT_EQ(Find(samples, "http_get_up"), 1);
  // Counts configured targets, including the one that failed.
  EXPECT_EQ(Find(samples, "http_get_targets"), 3);
  // A URL without a scheme is never sent.
  EXPECT_EQ(web.requests(), 2);

  // Find compares whole label sets, so the empty source_ip has to be listed too.
  const LabelSet open = {{"name", "open"},
                         {"target", "127.0.0.1"},
                         {"target_ip", "127.0.0.1"},
                         {"source_ip", ""},
                         {"port", open_port}};
  const LabelSet closed = {{"name", "closed"},
                           {"target", "127.0.0.1"},
                           {"target_ip", "127.0.0.1"},
                           {"source_ip", ""},
                           {"port", closed_port}};
  EXPECT_EQ(Find(samples, "tcp_connection_status", open), 1);
  EXPECT_TRUE(Find(samples, "tcp_connection_seconds", open).has_value());
  // A refused connection is reported as status 0 with no time series at all, rather than a time of
  // zero.
  EXPECT_EQ(Find(samples, "tcp_connection_status", closed), 0);
  EXPECT_FALSE(Find(samples, "tcp_connection_seconds", closed).has_value());
  // The "weird" entry is not counted, and the refused target does not bring tcp_up down.
  EXPECT_EQ(Find(samples, "tcp_targets"), 2);
  EXPECT_EQ(Find(samples, "tcp_up"), 1);

  // The entry of an unknown type is logged and probed by no family.
  EXPECT_THAT(svc.LogFile(),
              ContainsRegex("\\[ERROR\\] [^\n]*\\]:  Unknown check type, target: weird, "
                            "check_type: tcp, allowed: \\(ICMP\\|MTR\\|ICMP\\+MTR\\|"
                            "TCP\\|HTTPGet\\)\n"));
  // Looks at the name label alone, so the entry would be found in any family whatever its other
  // labels.
  EXPECT_FALSE(std::any_of(samples.begin(), samples.end(), [](const Sample& s) {
    auto it = s.labels.find("name");
    return it != s.labels.end() && it->second == "weird";
  }));
  // Families without targets still export both gauges, hence the 8 in the count below: 4 families
  // with 2 gauges each.
  EXPECT_EQ(Find(samples, "ping_targets"), 0);
  EXPECT_EQ(Find(samples, "mtr_targets"), 0);
  // Family gauges plus: HTTP GET 3 x 3 series, TCP 2 statuses and 1 time.
  EXPECT_EQ(std::count_if(samples.begin(), samples.end(),
                          [](const Sample& s) { return !IsSelfMetric(s); }),
            8 + 9 + 3)
      << scrape.body;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "9118" to "19118" ends after one pass. The searched text must not be empty,
// or the loop would never end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Runs the packaged settings file with only its port and log path changed, so an edit to that
// file's loopback targets has to be matched here.
TEST(ScrapeE2E, BundledConfigurationProbesLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "ping needs raw sockets (root)";
  // Declared before svc and so destroyed after it, as the service logs into this directory.
  TempDir logs;
  const std::string bundled =
      ReadFile(std::string(REACHMETER_SOURCE_DIR) + "/packaging/reachmeter.yaml");
  // These two checks guard the replacements below: if the packaged text changed, ReplaceAll would
  // find nothing and the service would silently run with the packaged port or log path.
  ASSERT_THAT(bundled, HasSubstr("port: 9118\n"));
  ASSERT_THAT(bundled, HasSubstr("log_path: ./reachmeter.log\n"));
  const int port = FreeLoopbackPort();
  // Its own port (also in its self-probing targets) and log path moved into a temp dir.
  Service svc({.port = port,
               .probe_in_settings = true,
               .whole_settings = ReplaceAll(ReplaceAll(bundled, "9118", std::to_string(port)),
                                            "./reachmeter.log", logs.File("reachmeter.log"))});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();

  auto scrape = svc.Get("/metrics");
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  const auto samples = ParseExposition(scrape.body);
  const LabelSet lo = {{"name", "loopback"}, {"target", "127.0.0.1"}, {"target_ip", "127.0.0.1"}};
  EXPECT_EQ(Find(samples, "ping_status", lo), 1) << scrape.body;
  EXPECT_EQ(Find(samples, "ping_loss_percent", lo), 0);
  // The mtr series carries no target_ip label, unlike ping; loopback is reached in a single hop.
  EXPECT_EQ(Find(samples, "mtr_hops", {{"name", "loopback"}, {"target", "127.0.0.1"}}), 1);
  // The service probes its own listening port, so this label follows the replaced number.
  EXPECT_EQ(Find(samples, "tcp_connection_status",
                 {{"name", "self-tcp"},
                  {"target", "127.0.0.1"},
                  {"target_ip", "127.0.0.1"},
                  {"source_ip", ""},
                  {"port", std::to_string(port)}}),
            1);
  const std::string health = LoopbackURL(port, "/healthz");
  EXPECT_EQ(Find(samples, "http_get_status", {{"name", "self-health"}, {"target", health}}), 200);
  EXPECT_EQ(Find(samples, "http_get_up"), 1);

  // Stop comes before the log is read, since the line sought is written during shutdown. An empty
  // optional would not equal 0 either.
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
  EXPECT_THAT(ReadFile(logs.File("reachmeter.log")), HasSubstr("Server gracefully stopped"));
}

}  // namespace
}  // namespace reachmeter::testing
