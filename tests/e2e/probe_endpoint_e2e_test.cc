// The /probe endpoint of the real binary in the lab's prober namespace:
// modules against lab targets, requests it refuses, overlapping requests and
// Prometheus's scrape time-out.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/canned_http_server.h"
#include "support/exposition_parse.h"
#include "support/lab.h"
#include "support/service.h"
#include "support/support.h"

namespace reachmeter::testing {
namespace {

using ::reachmeter::testlab::LabTest;
using ::testing::HasSubstr;

// Runs the real service in the lab's prober namespace and checks that a probe on request gives
// what a configured target gives. Each test builds a configuration, starts the service on the port
// below, waits until it is ready, sends requests from inside the same namespace and expects exit
// code 0 when it stops the service. Answers are judged from their text: one helper reduces an
// exposition to its series and help texts, another picks out a single unlabelled value. Where an
// answer alone proves too little, kernel counters on a lab node show what arrived there. The port
// is fixed because both the service and the fixture's requests are built from it, so the two must
// change together.
constexpr int kPort = 9118;

// Every series of a text exposition (name and labels, no value) and the
// help text of every metric, without the probe's own two series.
struct Series {
  // Labels are part of the key, so two answers match only if every label agrees, not just the
  // metric names. Values are left out because timings differ from run to run.
  std::set<std::pair<std::string, Labels>> keys;
  std::map<std::string, std::string> help;
};

// Keeps only samples whose "name" label equals `name_label`, which is also what drops the probe's
// own unlabelled series. The samples must be read first, since the second pass keeps a help text
// only for a metric already found in them.
Series SeriesOf(const std::string& text, const std::string& name_label) {
  Series out;
  for (const Sample& s : ParseSamples(text)) {
    auto it = s.labels.find("name");
    if (it == s.labels.end() || it->second != name_label) continue;
    out.keys.insert({s.name, s.labels});
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# HELP ")) continue;
    const std::string rest = line.substr(7);
    const auto space = rest.find(' ');
    const std::string metric = rest.substr(0, space);
    // The match is on the exact sample name. A histogram's samples end in suffixes such as _bucket
    // while its help line names the bare family, so that help text is not collected.
    if (std::any_of(out.keys.begin(), out.keys.end(),
                    [&](const auto& k) { return k.first == metric; })) {
      out.help[metric] = rest.substr(space + 1);
    }
  }
  return out;
}

// Finds only a sample without labels. A missing one gives nullopt, which compares unequal to both
// 0 and 1, so an absent probe_success fails either expectation.
std::optional<double> ValueOf(const std::string& text, const std::string& name) {
  for (const Sample& s : ParseSamples(text)) {
    if (s.name == name && s.labels.empty()) return s.value;
  }
  return std::nullopt;
}

class ProbeEndpointE2E : public LabTest {
 protected:
  // The request has to start in the prober's namespace, because loopback there is a different
  // interface from the test's own. The response leaves the callback through the captured `r`.
  HttpResponse Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    HttpResponse r;
    lab().RunInProber([&] { r = HttpGet(LoopbackURL(kPort, path), headers); });
    return r;
  }

  // Echo requests a lab node has received so far (InType8 of its
  // /proc/net/snmp), -1 on failure.
  long IcmpEchoRequests(const std::string& node) {
    auto r = lab().Exec(node, "cat /proc/net/snmp");
    if (r.status != 0) return -1;
    std::istringstream lines(r.output);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(lines, line);) {
      // The kernel writes these counters as a row of names and a row of numbers, paired by
      // position: "InType3 InType8" above "2 5" gives 5.
      if (!line.starts_with("IcmpMsg:")) continue;
      std::istringstream words(line.substr(8));
      rows.emplace_back();
      for (std::string w; words >> w;) rows.back().push_back(w);
    }
    // The kernel lists only message types it has counted, so missing rows or a missing InType8
    // column mean 0, not a failure.
    if (rows.size() != 2) return 0;
    for (size_t i = 0; i < rows[0].size() && i < rows[1].size(); ++i) {
      if (rows[0][i] == "InType8") return std::stol(rows[1][i]);
    }
    return 0;
  }
};

// A listening TCP socket on `port` in a lab node; closed with the test.
struct Listener {
  // -1 means nothing to close. The struct owns the descriptor, so it is handed on by reference; a
  // copy would close it twice.
  int fd = -1;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A socket stays in the namespace it was created in, so it goes on listening in the node after the
// callback returns. Nothing accepts: the kernel completes connections into the backlog, which is
// enough for a probe that only connects. A failed ASSERT leaves just the callback, not the calling
// test.
void Listen(const testlab::Lab& lab, const std::string& node, int port, Listener& out) {
  lab.RunIn(node, [&] {
    out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(out.fd, 64), 0);
  });
}

TEST_F(ProbeEndpointE2E, EveryModuleGivesTheSeriesOfAConfiguredTarget) {
  // The traces run once for the scrape and again for the probes, and rely on ICMP errors from the
  // hops. Rate limiting could drop some of those and make the two sets of series differ.
  ASSERT_TRUE(lab().SetIcmpRateLimit(false));
  Listener tcp;
  Listen(lab(), "t", 8080, tcp);
  std::unique_ptr<CannedHttpServer> web;
  // Built inside the callback so that it listens on the loopback the service probes; the pointer
  // lets it outlive the callback.
  lab().RunInProber([&] { web = std::make_unique<CannedHttpServer>(); });
  const std::string url = web->Url("/ok");
  const std::string far = lab().Addr("target");

  const std::string targets = "  - {name: ping, host: target.lab, type: ICMP}\n"
                              "  - {name: trace, host: " + far + ", type: MTR}\n"
                              "  - {name: both, host: target.lab, type: ICMP+MTR}\n"
                              "  - {name: port, host: target.lab, port: \"8080\", type: TCP}\n"
                              "  - {name: web, host: \"" + url + "\", type: HTTPGet}\n";
  // The allow lists cover each form: a range, a single address (/32) and a name pattern. "both"
  // needs an explicit type because it is not the name of a built-in module.
  Service svc(InLab(lab(), kPort,
                    LabProbeConfig(targets +
                                   "modules:\n"
                                   "  icmp: {allow: [10.200.0.0/16]}\n"
                                   "  mtr: {allow: [10.200.0.0/16]}\n"
                                   "  both: {type: ICMP+MTR, allow: [\"*.lab\"]}\n"
                                   "  tcp: {allow: [10.200.4.2/32]}\n"
                                   "  http_get: {allow: [127.0.0.1/32]}\n")));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const HttpResponse scrape = svc.Get("/metrics");
  ASSERT_EQ(scrape.status, 200);

  struct Case {
    std::string name, module, target;
  } cases[] = {
      {"ping", "icmp", "target.lab"},
      {"trace", "mtr", far},
      {"both", "both", "target.lab"},
      {"port", "tcp", "target.lab:8080"},
      {"web", "http_get", url},
  };
  // `name` joins the two sides: it selects the configured target's series in the scrape and is
  // passed to /probe so that the labels come out equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const HttpResponse r = Get("/probe?module=" + c.module + "&name=" + c.name +
                               "&target=" + c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    const Series want = SeriesOf(scrape.body, c.name);
    const Series got = SeriesOf(r.body, c.name);
    // Without this, a misspelt name would leave both sets empty and the comparison below would
    // pass.
    EXPECT_FALSE(want.keys.empty());
    EXPECT_EQ(got.keys, want.keys) << r.body;
    EXPECT_EQ(got.help, want.help);
    EXPECT_EQ(ValueOf(r.body, "probe_success"), 1) << r.body;
    EXPECT_TRUE(ValueOf(r.body, "probe_duration_seconds").has_value());
  }

  // Without a name, the target text names the series.
  const HttpResponse unnamed = Get("/probe?module=icmp&target=target.lab");
  EXPECT_THAT(unnamed.body, HasSubstr("ping_status{name=\"target.lab\",target=\"target.lab\","));

  // The other formats of the metrics path.
  const HttpResponse gz = Get("/probe?module=icmp&target=target.lab", {"Accept-Encoding: gzip"});
  EXPECT_EQ(gz.Header("content-encoding"), "gzip");
  // Protobuf stores strings as plain bytes, so a metric name can be searched for in the binary
  // body.
  const HttpResponse pb = Get("/probe?module=icmp&target=target.lab",
                              {"Accept: application/vnd.google.protobuf;"
                               "proto=io.prometheus.client.MetricFamily;encoding=delimited"});
  EXPECT_THAT(pb.Header("content-type"), HasSubstr("application/vnd.google.protobuf"));
  EXPECT_THAT(pb.body, HasSubstr("probe_success"));
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

TEST_F(ProbeEndpointE2E, RefusedRequests) {
  std::unique_ptr<CannedHttpServer> web;
  lab().RunInProber([&] { web = std::make_unique<CannedHttpServer>(); });
  Service svc(InLab(lab(), kPort,
                    LabProbeConfig("modules:\n"
                                   "  icmp: {allow: [10.200.4.0/24]}\n"
                                   "  named: {type: ICMP, allow: [\"target.lab\"]}\n"
                                   "  tcp: {allow: [10.200.4.0/24]}\n"
                                   "  web_port: {type: TCP, port: \"80\", allow: [10.200.4.0/24]}\n"
                                   "  http_get: {allow: [127.0.0.1/32]}\n")));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  struct Case {
    std::string query;
    long status;
    std::string reason;
  } cases[] = {
      {"module=icmp", 400, "the target parameter is missing"},
      {"target=target.lab", 400, "the module parameter is missing"},
      {"target=target.lab&module=nope", 400, "unknown module \"nope\""},
      {"target=target.lab&module=icmp&target=quiet.lab", 400, "more than once"},
      {"target=a%2Fb&module=icmp", 400, "is not a host name or an address"},
      {"target=target.lab&module=tcp", 400, "needs a port"},
      {"target=target.lab:0&module=tcp", 400, "port must be 1 to 65535"},
      {"target=target.lab&module=http_get", 400, "http or https URL"},
      {"target=http%3A%2F%2Fu%3Ap%40127.0.0.1%2F&module=http_get", 400, "credentials"},
      {"target=target.lab&module=icmp&name=a%0Ab", 400, "printable UTF-8"},
      // Allowed: the one address of the name is in the range.
      {"target=target.lab&module=icmp", 200, ""},
      {"target=target.lab:8080&module=tcp", 200, ""},
      {"target=target.lab&module=web_port", 200, ""},
      // One address of the name in the range, one outside.
      {"target=pair.lab&module=icmp", 403, "may not probe \"pair.lab\""},
      {"target=10.200.5.1&module=icmp", 403, "may not probe"},
      {"target=quiet.lab&module=named", 403, "may not probe"},
      {"target=target.lab&module=named", 200, ""},
      // Built-in modules without an allow list probe nothing.
      {"target=target.lab&module=mtr", 403, "may not probe"},
      // The first host is allowed, the one it redirects to is not.
      {"target=" + web->Url("/to/127.0.0.2:" + std::to_string(web->port()) + "/ok") +
           "&module=http_get",
       403, "may not follow a redirect"},
      {"target=" + web->Url("/ok") + "&module=http_get", 200, ""},
  };
  for (const auto& c : cases) {
    const HttpResponse r = Get("/probe?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status != 200) {
      EXPECT_THAT(r.body, HasSubstr(c.reason)) << c.query;
      // A refusal is one line even when the input holds a line break, as a%0Ab does once decoded.
      EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << r.body;
    }
  }
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

TEST_F(ProbeEndpointE2E, OverlappingIdenticalRequestsShareOneRun) {
  Service svc(InLab(lab(), kPort, LabProbeConfig("modules:\n  icmp: {allow: [10.200.0.0/16]}\n")));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  // The counter is cumulative, so only the difference counts. The node counts requests it receives
  // even though it ignores them; 50 separate runs would add 150 instead of 3.
  const long before = IcmpEchoRequests("ti");
  // The ignoring address never answers: each run waits for its time-out,
  // so the requests overlap.
  std::vector<HttpResponse> answers(50);
  // New threads inherit the network namespace of the thread that starts them, so they are started
  // and joined in here and call HttpGet directly. Each writes its own element of a vector already
  // at full size, so no lock is needed.
  lab().RunInProber([&] {
    std::vector<std::thread> threads;
    for (auto& a : answers) {
      threads.emplace_back(
          [&] { a = HttpGet(LoopbackURL(kPort, "/probe?module=icmp&target=quiet.lab")); });
    }
    for (auto& t : threads) t.join();
  });
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body << a.error;
    EXPECT_EQ(ValueOf(a.body, "probe_success"), 0);
  }
  // One series of three echo requests reached the target.
  EXPECT_EQ(IcmpEchoRequests("ti") - before, 3);
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

TEST_F(ProbeEndpointE2E, TheScrapeTimeOutBoundsTheProbe) {
  // Unbounded, this trace of an address where nothing answers would wait
  // 30 s for each of its probes.
  Service svc(InLab(
      lab(), kPort,
      LabProbeConfig("modules:\n  slow_trace: {type: MTR, count: 5, max-hops: 30, timeout: 30s, "
                     "allow: [10.200.0.0/16]}\n")));
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  // The address must lie in the module's range, or the answer would be a 403 before any tracing.
  // Running out of time is a failed probe, not a failed request: still status 200, with
  // probe_success 0.
  const HttpResponse r = Get("/probe?module=slow_trace&target=" + lab().Addr("blackhole"),
                             {"X-Prometheus-Scrape-Timeout-Seconds: 2"});
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(ValueOf(r.body, "probe_success"), 0) << r.body;
  EXPECT_EQ(svc.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace reachmeter::testing
