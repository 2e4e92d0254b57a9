#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "metrics/families.h"
#include "probe/http_get.h"
#include "support/family_samples.h"
#include "support/probe_runs.h"
#include "support/scoped_env.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;
using testing::MakeTarget;
using testing::NoProxyEnv;
using testing::ScopedEnv;

// A tiny threaded HTTP/1.1 server on 127.0.0.1, one thread per connection,
// each connection answering one request and closing.
class TestServer {
 public:
  TestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> RequestLines() {
    std::lock_guard lock(mu_);
    return request_lines_;
  }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_request_;
  }
  // The most "/hold" requests waiting for their answer at once so far.
  int PeakHeld() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  void AcceptLoop() {
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Waits until the server stops or `d` passes.
  void Hold(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  static void Send(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void Serve(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      // A TLS handshake gets plain text back, which fails it at once.
      if (req[0] == '\x16') {
        Send(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
        ::close(fd);
        return;
      }
    }
    const std::string line = req.substr(0, req.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      request_lines_.push_back(line);
      last_request_ = req;
    }
    // The request target: origin form, or absolute form through a proxy.
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (auto p = path.find("://"); p != std::string::npos) {
      path = path.substr(path.find('/', p + 3));
    }
    Respond(fd, path);
    ::close(fd);
  }

  void Respond(int fd, const std::string& path) {
    if (path == "/ok" || path == "/proxied") {
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    } else if (path == "/missing") {
      Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    } else if (path == "/chunked") {
      Send(fd,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
           "5\r\nhello\r\n0\r\n\r\n");
    } else if (path == "/gzip") {
      Send(fd,
           "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\n"
           "Connection: close\r\n\r\n");
    } else if (path == "/nocontent") {
      Send(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else if (path == "/stall") {
      // Headers now, the body never: the exchange must end with the headers.
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nx");
      Hold(10s);
    } else if (path == "/hold") {
      {
        std::lock_guard lock(mu_);
        peak_ = std::max(peak_, ++held_);
      }
      Hold(100ms);
      {
        std::lock_guard lock(mu_);
        --held_;
      }
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/slow") {
      Hold(5s);
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/to-ftp") {
      Send(fd, "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
    } else if (path == "/relative") {
      Send(fd, "HTTP/1.1 301 Moved\r\nLocation: ok\r\nContent-Length: 0\r\n\r\n");
    } else if (path.starts_with("/redirect/")) {
      // /redirect/N answers N more redirects before /ok.
      int n = std::atoi(path.c_str() + 10);
      const std::string next = n <= 1 ? "/ok" : "/redirect/" + std::to_string(n - 1);
      Send(fd, "HTTP/1.1 302 Found\r\nLocation: " + Url(next) +
                   "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    } else {
      Send(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::string> request_lines_;
  std::string last_request_;
  int held_ = 0;
  int peak_ = 0;
};

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HttpGetTest, ProxyChoiceFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme, host, proxy;
  } cases[] = {
      {{}, "http", "example.test", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http",
       "example.test",
       "http://up:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
       "http",
       "example.test",
       "http://low:1"},
      {{{"http_proxy", "http://low:1"}}, "https", "example.test", ""},
      {{{"HTTPS_PROXY", "http://s:1"}}, "https", "example.test", "http://s:1"},
      {{{"https_proxy", "http://s:2"}}, "https", "example.test", "http://s:2"},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "localhost", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "LocalHost", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "127.0.0.1", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "127.9.9.9", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "[::1]", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "128.0.0.1", "http://p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyForURL(c.scheme, c.host, MapEnv(c.env)).proxy, c.proxy)
        << c.scheme << "://" << c.host;
  }
  EXPECT_EQ(ProxyForURL("http", "a", MapEnv({{"no_proxy", "a,b"}})).no_proxy, "a,b");
  EXPECT_EQ(ProxyForURL("http", "a", MapEnv({{"NO_PROXY", "c"}, {"no_proxy", "a"}})).no_proxy, "c");
}

TEST(HttpGetTest, RedactsPasswordsOnly) {
  struct Case {
    std::string url, published;
  } cases[] = {
      {"http://user:secret@127.0.0.1:8080/p?q=a@b", "http://user:xxxxx@127.0.0.1:8080/p?q=a@b"},
      {"https://u:p:q@h/", "https://u:xxxxx@h/"},
      {"http://user@h/x:y@z", "http://user@h/x:y@z"},
      {"http://h:80/a@b", "http://h:80/a@b"},
      {"http://h", "http://h"},
      {"bare:word@x", "bare:word@x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedURL(c.url), c.published) << c.url;
}

TEST(HttpGetTest, ExchangeOutcomes) {
  auto env = NoProxyEnv();
  TestServer server;
  struct Case {
    std::string url;
    bool ok;
    long status;
    int64_t length;
    std::string error;  // the failure's text, in libcurl's words where it has some
  } cases[] = {
      {server.Url("/ok"), true, 200, 5, ""},
      {server.Url("/missing"), true, 404, 9, ""},
      {server.Url("/chunked"), true, 200, -1, ""},
      {server.Url("/gzip"), true, 200, -1, ""},
      {server.Url("/nocontent"), true, 204, 0, ""},
      {server.Url("/stall"), true, 200, 100000, ""},
      {server.Url("/relative"), true, 200, 5, ""},
      {server.Url("/redirect/3"), true, 200, 5, ""},
      {server.Url("/redirect/9"), true, 200, 5, ""},
      {server.Url("/redirect/10"), false, 0, 0,
       "GET " + server.Url("/redirect/1") + ": stopped after 10 redirects"},
      {server.Url("/to-ftp"), false, 0, 0, "unsupported scheme \"ftp\""},
      {"127.0.0.1:" + std::to_string(server.port()) + "/ok", false, 0, 0,
       "URL \"127.0.0.1:" + std::to_string(server.port()) + "/ok\": Unsupported URL scheme"},
      {"no-scheme-host", false, 0, 0, "URL \"no-scheme-host\": Bad scheme"},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/ok", false, 0, 0,
       "GET ftp://127.0.0.1:" + std::to_string(server.port()) + "/ok: unsupported scheme \"ftp\""},
      {"https://127.0.0.1:" + std::to_string(server.port()) + "/ok", false, 0, 0,
       "GET https://127.0.0.1:" + std::to_string(server.port()) + "/ok: OpenSSL"},
  };
  for (const auto& c : cases) {
    auto r = HttpGetAndWait(c.url);
    ASSERT_EQ(r.has_value(), c.ok) << c.url << ": " << (r ? "" : r.error().message);
    if (c.ok) {
      EXPECT_EQ(r->status, c.status) << c.url;
      EXPECT_EQ(r->content_length, c.length) << c.url;
    } else {
      EXPECT_THAT(r.error().message, ::testing::HasSubstr(c.error)) << c.url;
    }
  }
  ASSERT_TRUE(HttpGetAndWait(server.Url("/ok")).has_value());
  EXPECT_NE(server.LastRequest().find("Accept-Encoding: gzip\r\n"), std::string::npos);
}

TEST(HttpGetTest, UsesTheProxyOnlyForNonLoopbackHosts) {
  TestServer proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  HttpGetOptions opts;
  // Should the proxy be skipped, the name still leads only to loopback.
  opts.resolve = {"proxied.reachmeter.test:80:127.0.0.1"};
  opts.env = MapEnv({{"HTTP_PROXY", proxy_url}});
  auto r = HttpGetAndWait("http://proxied.reachmeter.test/proxied", opts);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  EXPECT_EQ(proxy.RequestLines()[0], "GET http://proxied.reachmeter.test/proxied HTTP/1.1");

  // NO_PROXY exempts the name; the direct attempt then fails on loopback port 80
  // or reaches whatever listens there, but never the proxy.
  opts.env = MapEnv({{"http_proxy", proxy_url}, {"NO_PROXY", "reachmeter.test"}});
  HttpGetAndWait("http://proxied.reachmeter.test/proxied", opts);
  EXPECT_EQ(proxy.RequestLines().size(), 1u);
}

TEST(HttpGetTest, LoopbackTargetsBypassAConfiguredProxy) {
  auto clear = NoProxyEnv();
  TestServer server;
  // A proxy address where nothing listens: using it would fail the request.
  ScopedEnv env({{"HTTP_PROXY", "http://127.0.0.1:1"}});
  auto r = HttpGetAndWait(server.Url("/ok"));
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

TEST(HttpGetTest, AtMostEightGetsToOneServerAtOnce) {
  auto env = NoProxyEnv();
  TestServer server;
  HTTPMetrics family(nullptr, nullptr);
  NetworkConfig cfg;
  for (int i = 0; i < 20; ++i) {
    cfg.Targets.push_back(MakeTarget("t" + std::to_string(i), server.Url("/hold"), "HTTPGet"));
  }
  family.Collect(&cfg);
  std::vector<double> statuses;
  family.CollectMetrics([&](ConstMetric m) {
    if (m.desc->fq_name == "http_get_status") statuses.push_back(m.value);
  });
  EXPECT_EQ(statuses, std::vector<double>(20, 200));
  EXPECT_LE(server.PeakHeld(), static_cast<int>(HttpClient::kMaxPerHost));
  EXPECT_GT(server.PeakHeld(), 1);  // side by side, all the same
}

TEST(HttpGetTest, SlowAnswerTimesOutAfterThreeSeconds) {
  auto env = NoProxyEnv();
  TestServer server;
  HTTPMetrics family(nullptr, nullptr);
  NetworkConfig cfg;
  cfg.Targets.push_back(MakeTarget("slow", server.Url("/slow"), "HTTPGet"));
  family.Collect(&cfg);
  std::map<std::string, double> got;
  family.CollectMetrics([&](ConstMetric m) { got[m.desc->fq_name] = m.value; });
  EXPECT_EQ(got["http_get_status"], 0);
  EXPECT_EQ(got["http_get_content_bytes"], 0);
  EXPECT_EQ(got["http_get_up"], 0);
  EXPECT_GE(got["http_get_seconds"], 2.9);
  EXPECT_LT(got["http_get_seconds"], 6.0);
}

struct Sample {
  std::string name;
  std::vector<std::string> labels;
  double value;
};

std::vector<Sample> Emitted(const HTTPMetrics& family) {
  std::vector<Sample> out;
  family.CollectMetrics([&](ConstMetric m) {
    out.push_back({m.desc->fq_name, m.label_values, m.value});
  });
  return out;
}

double ValueOf(const std::vector<Sample>& samples, const std::string& name,
               const std::vector<std::string>& labels = {}) {
  for (const auto& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  ADD_FAILURE() << "no sample " << name;
  return -999;
}

TEST(HTTPMetricsTest, CollectWritesEverySeriesOfEachTarget) {
  auto env = NoProxyEnv();
  TestServer server;
  NetworkConfig cfg;
  const std::string ok = server.Url("/ok");
  const std::string missing = server.Url("/missing");
  const std::string chain = server.Url("/redirect/2");
  const std::string with_password =
      "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/ok";
  const std::string published =
      "http://user:xxxxx@127.0.0.1:" + std::to_string(server.port()) + "/ok";
  cfg.Targets = {
      MakeTarget("ok", ok, "HTTPGet"),
      MakeTarget("icmp", "127.0.0.1", "ICMP"),
      MakeTarget("missing", missing, "HTTPGet"),
      MakeTarget("chain", chain, "HTTPGet"),
      MakeTarget("bare", "bare-host", "HTTPGet"),
      MakeTarget("auth", with_password, "HTTPGet"),
  };
  HTTPMetrics family(nullptr, nullptr);
  family.Collect(&cfg);
  auto s = Emitted(family);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"ok", ok}), 200);
  EXPECT_EQ(ValueOf(s, "http_get_content_bytes", {"ok", ok}), 5);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"missing", missing}), 404);
  EXPECT_EQ(ValueOf(s, "http_get_content_bytes", {"missing", missing}), 9);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"chain", chain}), 200);
  EXPECT_EQ(ValueOf(s, "http_get_content_bytes", {"chain", chain}), 5);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"bare", "bare-host"}), 0);
  EXPECT_EQ(ValueOf(s, "http_get_content_bytes", {"bare", "bare-host"}), 0);
  EXPECT_LT(ValueOf(s, "http_get_seconds", {"bare", "bare-host", "Total"}), 1.0);
  EXPECT_GT(ValueOf(s, "http_get_seconds", {"ok", ok, "Total"}), 0);
  EXPECT_EQ(ValueOf(s, "http_get_status", {"auth", published}), 200);
  EXPECT_EQ(ValueOf(s, "http_get_targets"), 5);
  EXPECT_EQ(ValueOf(s, "http_get_up"), 1);
  // Three series per HTTP GET target, plus up and targets.
  EXPECT_EQ(s.size(), 5u * 3 + 2);
  for (const auto& sample : s) {
    for (const auto& v : sample.labels) EXPECT_EQ(v.find("secret"), std::string::npos);
  }
}

TEST(HTTPMetricsTest, UpFollowsTheLastTarget) {
  auto env = NoProxyEnv();
  TestServer server;
  const Target good = MakeTarget("good", server.Url("/ok"), "HTTPGet");
  const Target bad = MakeTarget("bad", "no-scheme", "HTTPGet");
  struct Case {
    std::vector<Target> targets;
    double up;
  } cases[] = {{{bad, good}, 1}, {{good, bad}, 0}, {{}, 1}};
  for (const auto& c : cases) {
    HTTPMetrics family(nullptr, nullptr);
    NetworkConfig cfg;
    cfg.Targets = c.targets;
    family.Collect(&cfg);
    auto s = Emitted(family);
    EXPECT_EQ(ValueOf(s, "http_get_up"), c.up);
    EXPECT_EQ(ValueOf(s, "http_get_targets"), static_cast<double>(c.targets.size()));
  }
}

TEST(HTTPMetricsTest, NullConfigIsLoggedAndChangesNothing) {
  std::vector<std::string> lines;
  auto logger =
      std::make_shared<StructuredLogger>([&](std::string_view line) { lines.emplace_back(line); });
  HTTPMetrics family(logger, nullptr);
  family.Collect(nullptr);
  EXPECT_TRUE(Emitted(family).empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HTTPGet config is nil"), std::string::npos);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
}

}  // namespace
}  // namespace reachmeter
