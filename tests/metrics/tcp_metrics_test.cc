#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fd.h"
#include "metrics/families.h"
#include "support/collect_now.h"
#include "support/family_samples.h"
#include "support/probe_runs.h"
#include "support/wait.h"

namespace reachmeter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Table = std::map<std::string, std::vector<std::string>>;

// Answers from a fixed table; unknown hosts fail as a resolver would.
class TableResolver : public testing::SerialResolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<std::string>> table)
      : table_(std::move(table)) {}
  Result<std::vector<std::string>> LookupIP(const std::string& host, Duration) override {
    auto it = table_.find(host);
    if (it == table_.end()) return Errorf("lookup {}: Domain name not found", host);
    return it->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> table_;
};

// A listening (or merely bound, hence refusing) TCP socket on a loopback
// address; port 0 picks a free one.
class Listener {
 public:
  Listener(const std::string& ip, uint16_t port, bool listening = true) {
    sockaddr_storage ss{};
    socklen_t len;
    int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &sin->sin_addr);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr);
      len = sizeof *sin6;
    }
    fd_.Reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (listening && listen(fd_.get(), 16) != 0) return;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

Target TcpTarget(std::string name, std::string host, std::string port, std::string source_ip = "",
                 std::string type = "TCP") {
  Target t;
  t.Name = std::move(name);
  t.Host = std::move(host);
  t.Port = std::move(port);
  t.SourceIp = std::move(source_ip);
  t.Type = std::move(type);
  return t;
}

// The family, its log lines and its collected samples keyed as
// "metric{v1,v2,...}".
struct Fixture {
  std::vector<std::string> lines;
  std::shared_ptr<TableResolver> resolver;
  std::unique_ptr<TCPMetrics> family;

  explicit Fixture(std::map<std::string, std::vector<std::string>> table)
      : resolver(std::make_shared<TableResolver>(std::move(table))) {
    auto logger = std::make_shared<StructuredLogger>(
        [this](std::string_view line) { lines.emplace_back(line); });
    family = std::make_unique<TCPMetrics>(
        logger, ProbeContext{testing::EngineHere(), resolver, testing::PoolHere()});
  }

  std::map<std::string, double> Samples() const { return testing::Collected(*family); }
};

TEST(TCPMetricsTest, NullConfigLogsAndChangesNothing) {
  Fixture f(Table{});
  testing::CollectNow(*f.family, nullptr);
  EXPECT_THAT(f.Samples(), IsEmpty());
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_THAT(f.lines[0], HasSubstr("level=WARN msg=\"TCP config is nil\""));
}

TEST(TCPMetricsTest, OtherTypesAreIgnored) {
  Fixture f(Table{{"127.0.0.1", {"127.0.0.1"}}});
  NetworkConfig config;
  for (const std::string type : {"ICMP", "MTR", "ICMP+MTR", "HTTPGet", "tcp"}) {
    config.Targets.push_back(TcpTarget("t", "127.0.0.1", "1", "", type));
  }
  testing::CollectNow(*f.family, &config);
  EXPECT_EQ(f.Samples(), (std::map<std::string, double>{{"tcp_targets{}", 0}, {"tcp_up{}", 1}}));
  EXPECT_THAT(f.lines, IsEmpty());
}

TEST(TCPMetricsTest, EveryAddressGetsItsSeries) {
  Listener v4("127.0.0.1", 0);
  ASSERT_TRUE(v4.ok());
  Listener v6("::1", v4.port());
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback on port " << v4.port();
  Listener refusing("127.0.0.1", 0, /*listening=*/false);
  ASSERT_TRUE(refusing.ok());

  Fixture f(Table{{"both.test", {"127.0.0.1", "::1"}}, {"local.test", {"127.0.0.1"}}});
  NetworkConfig config;
  const std::string open = v4.port_text(), closed = refusing.port_text();
  config.Targets = {
      TcpTarget("dual", "both.test", open),
      TcpTarget("closed", "local.test", closed),
      TcpTarget("noport", "local.test", ""),
      TcpTarget("badport", "local.test", "http"),
      TcpTarget("sourced", "local.test", open, "127.0.0.2"),
      TcpTarget("gone", "nosuch.test", open),
  };
  testing::CollectNow(*f.family, &config);
  auto s = f.Samples();

  EXPECT_EQ(s["tcp_up{}"], 1);
  EXPECT_EQ(s["tcp_targets{}"], 6);
  EXPECT_EQ(s["tcp_connection_status{dual,both.test,127.0.0.1,," + open + "}"], 1);
  EXPECT_EQ(s["tcp_connection_status{dual,both.test,::1,," + open + "}"], 1);
  EXPECT_EQ(s["tcp_connection_status{closed,local.test,127.0.0.1,," + closed + "}"], 0);
  EXPECT_EQ(s["tcp_connection_status{noport,local.test,127.0.0.1,,}"], 0);
  EXPECT_EQ(s["tcp_connection_status{badport,local.test,127.0.0.1,,http}"], 0);
  EXPECT_EQ(s["tcp_connection_status{sourced,local.test,127.0.0.1,127.0.0.2," + open + "}"], 1);
  EXPECT_EQ(s["tcp_connection_status{gone,nosuch.test,unknown,," + open + "}"], 0);

  // Seconds only for the connections that were made.
  std::vector<std::string> seconds;
  for (const auto& [key, value] : s) {
    if (key.starts_with("tcp_connection_seconds")) {
      seconds.push_back(key);
      EXPECT_GT(value, 0) << key;
      EXPECT_LT(value, 3) << key;
    }
  }
  EXPECT_THAT(
      seconds,
      ElementsAre("tcp_connection_seconds{dual,both.test,127.0.0.1,," + open + "}",
                  "tcp_connection_seconds{dual,both.test,::1,," + open + "}",
                  "tcp_connection_seconds{sourced,local.test,127.0.0.1,127.0.0.2," + open + "}"));
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_THAT(f.lines[0],
              HasSubstr("level=WARN msg=\"Failed to resolve target\" host=nosuch.test "
                        "error=\"resolving target: lookup nosuch.test: Domain name not found\""));
}

TEST(TCPMetricsTest, EmptyAnswerIsLoggedWithoutAnError) {
  Fixture f(Table{{"empty.test", {}}});
  NetworkConfig config;
  config.Targets = {TcpTarget("e", "empty.test", "80"), TcpTarget("e", "empty.test", "80")};
  testing::CollectNow(*f.family, &config);
  auto s = f.Samples();
  EXPECT_EQ(s["tcp_targets{}"], 2);  // listed twice, counted twice
  EXPECT_EQ(s["tcp_connection_status{e,empty.test,unknown,,80}"], 0);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_THAT(f.lines[0],
              HasSubstr("msg=\"Failed to resolve target\" host=empty.test error=null"));
}

TEST(TCPMetricsTest, FailedTestKeepsTheLastConnectionTime) {
  auto listener = std::make_unique<Listener>("127.0.0.1", 0);
  ASSERT_TRUE(listener->ok());
  const std::string port = listener->port_text();
  Fixture f(Table{{"local.test", {"127.0.0.1"}}});
  NetworkConfig config;
  config.Targets = {TcpTarget("t", "local.test", port)};
  const std::string labels = "{t,local.test,127.0.0.1,," + port + "}";

  testing::CollectNow(*f.family, &config);
  auto first = f.Samples();
  ASSERT_EQ(first["tcp_connection_status" + labels], 1);
  const double seconds = first.at("tcp_connection_seconds" + labels);

  listener.reset();  // the port now refuses
  testing::CollectNow(*f.family, &config);
  auto second = f.Samples();
  EXPECT_EQ(second["tcp_connection_status" + labels], 0);
  EXPECT_EQ(second.at("tcp_connection_seconds" + labels), seconds);
}

// Under ThreadSanitizer too: scrapes read what the loop writes.
TEST(TCPMetricsConcurrency, ContinuousTestsCountEveryResult) {
  Listener open("127.0.0.1", 0);
  Listener refusing("127.0.0.1", 0, /*listening=*/false);
  ASSERT_TRUE(open.ok() && refusing.ok());
  Fixture f(Table{{"nowhere.test", {}}});
  NetworkConfig config;
  config.TCP.Interval = std::chrono::milliseconds(50);
  config.TCP.Continuous = true;
  config.Targets = {TcpTarget("open", "127.0.0.1", open.port_text()),
                    TcpTarget("closed", "127.0.0.1", refusing.port_text()),
                    TcpTarget("bad", "127.0.0.1", "http"),
                    TcpTarget("nowhere", "nowhere.test", "80")};
  testing::PlanNow(*f.family, &config, *f.resolver);

  const std::string o = "{open,127.0.0.1,127.0.0.1,," + open.port_text();
  const std::string c = "{closed,127.0.0.1,127.0.0.1,," + refusing.port_text();
  const std::string b = "{bad,127.0.0.1,127.0.0.1,,http";
  std::map<std::string, double> s;
  ASSERT_TRUE(testing::WaitFor(std::chrono::seconds(20), std::chrono::milliseconds(20), [&] {
    s = f.Samples();
    return s["tcp_connections_total" + o + ",ok}"] >= 3 &&
           s["tcp_connections_total" + c + ",refused}"] >= 3 &&
           s["tcp_connections_total" + b + ",error}"] >= 3;
  }));
  EXPECT_EQ(s.at("tcp_connections_total" + o + ",refused}"), 0);
  EXPECT_EQ(s.at("tcp_connections_total" + o + ",timeout}"), 0);
  EXPECT_EQ(s.at("tcp_connections_total" + c + ",ok}"), 0);
  EXPECT_TRUE(s.contains("tcp_connect_duration_seconds" + o + "}"));

  testing::CollectNow(*f.family, &config);
  s = f.Samples();
  EXPECT_EQ(s.at("tcp_connection_status" + o + "}"), 1);
  EXPECT_GT(s.at("tcp_connection_seconds" + o + "}"), 0);
  EXPECT_EQ(s.at("tcp_connection_status" + c + "}"), 0);
  EXPECT_EQ(s.at("tcp_connection_status{nowhere,nowhere.test,unknown,,80}"), 0);
  EXPECT_EQ(s.at("tcp_targets{}"), 4);
}

}  // namespace
}  // namespace reachmeter
