// The real binary against clients that try to knock it over: huge header
// fields, floods of idle and slow connections under a small open-file limit,
// huge bodies.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/service.h"
#include "support/support.h"
#include "support/wait.h"

namespace reachmeter::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A number from /proc/PID/status ("Threads:", "VmHWM:" in KiB), or -1.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

struct HugeHeaderCase {
  std::string name;
  std::string field;
};
void PrintTo(const HugeHeaderCase& c, std::ostream* os) { *os << c.name; }

class HugeHeader : public ::testing::TestWithParam<HugeHeaderCase> {};

TEST_P(HugeHeader, Answers431AndServesOn) {
  Service svc;
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  for (int i = 0; i < 2; ++i) {
    int fd = ConnectLoopback(svc.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n" + GetParam().field + "\r\n\r\n");
    EXPECT_EQ(ReadStatusLine(fd), "HTTP/1.1 431 Request Header Fields Too Large");
    ::close(fd);
  }
  EXPECT_TRUE(svc.child().Running());
  EXPECT_EQ(HttpGet(svc.URL("/healthz")).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Cases, HugeHeader,
                         ::testing::Values(HugeHeaderCase{"Value",
                                                          "X-Big: " + std::string(70000, 'a')},
                                           HugeHeaderCase{"Name", std::string(70000, 'X') + ": v"}),
                         [](const auto& p) { return p.param.name; });

struct HugeBodyCase {
  std::string name;
  std::string head;  // up to and with the blank line
  bool chunked;      // then 100 MiB as 1 MiB chunks; else 100 MiB plain, unless Expect
  bool send_body;
};
void PrintTo(const HugeBodyCase& c, std::ostream* os) { *os << c.name; }

class HugeBody : public ::testing::TestWithParam<HugeBodyCase> {};

TEST_P(HugeBody, Answers413WithoutHoldingIt) {
  constexpr size_t kMiB = 1 << 20;
  Service svc;
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  ASSERT_EQ(HttpGet(svc.URL("/metrics")).status, 200);
  const long before = ProcStatus(svc.child().pid(), "VmHWM:");

  int fd = ConnectLoopback(svc.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, GetParam().head));
  if (GetParam().send_body) {
    const std::string mib(kMiB, 'b');
    const std::string chunk = "100000\r\n" + mib + "\r\n";
    for (int i = 0; i < 100; ++i) {
      if (!SendAll(fd, GetParam().chunked ? std::string_view(chunk) : std::string_view(mib))) break;
    }
  }
  EXPECT_THAT(ReadStatusLine(fd), StartsWith("HTTP/1.1 413"));
  ::close(fd);

  EXPECT_EQ(HttpGet(svc.URL("/healthz")).status, 200);
  const long after = ProcStatus(svc.child().pid(), "VmHWM:");
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 5 * 1024)
      << "peak resident size grew by " << (after - before) << " KiB";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HugeBody,
    ::testing::Values(
        HugeBodyCase{"ContentLength",
                     "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n",
                     false, true},
        HugeBodyCase{"Chunked",
                     "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                     true, true},
        HugeBodyCase{"ExpectContinue",
                     "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n"
                     "Expect: 100-continue\r\n\r\n",
                     false, false}),
    [](const auto& p) { return p.param.name; });

// What arrives until the server closes the connection (or goes silent).
std::string ReadUntilClosed(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  return got;
}

// The status lines in a stream of answers.
std::vector<std::string> StatusLines(const std::string& answers) {
  std::vector<std::string> out;
  for (size_t at = answers.find("HTTP/1."); at != std::string::npos;
       at = answers.find("HTTP/1.", at + 1)) {
    out.push_back(answers.substr(at, answers.find("\r\n", at) - at));
  }
  return out;
}

struct FramingCase {
  std::string name;
  std::string request;  // a body, if any, follows; then a pipelined GET
  std::vector<std::string> statuses;
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

// A body the server does not frame as the client meant would be read as the
// next request: a request smuggled past whatever sits in front.
TEST_P(Framing, BodyIsNeverReadAsTheNextRequest) {
  Service svc;
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  int fd = ConnectLoopback(svc.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(
      fd, GetParam().request + "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(StatusLines(ReadUntilClosed(fd)), GetParam().statuses);
  ::close(fd);
  EXPECT_EQ(HttpGet(svc.URL("/healthz")).status, 200);
}

constexpr const char kNotImplemented[] = "HTTP/1.1 501 Not Implemented";
constexpr const char kBadRequest[] = "HTTP/1.1 400 Bad Request";
constexpr const char kOk[] = "HTTP/1.1 200 OK";

FramingCase Encoded(const std::string& name, const std::string& encoding) {
  return {name,
          "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + encoding + "\r\n\r\n",
          {kNotImplemented}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        Encoded("XChunked", "xchunked"), Encoded("Identity", "identity"), Encoded("Gzip", "gzip"),
        Encoded("ChunkedNotLast", "chunked, identity"),
        FramingCase{"ChunkedThenEncodingField",
                    "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                    "Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
                    {kBadRequest}},
        FramingCase{"NoHost", "GET /healthz HTTP/1.1\r\n\r\n", {kBadRequest}},
        FramingCase{
            "TwoHosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {kBadRequest}},
        // Accepted framings: both requests are answered.
        FramingCase{"Chunked",
                    "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n",
                    {kOk, kOk}},
        FramingCase{"ContentLength",
                    "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
                    {kOk, kOk}},
        // HTTP/1.0 needs no Host; it closes after its answer.
        FramingCase{"Http10WithoutHost", "GET /healthz HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK"}}),
    [](const auto& p) { return p.param.name; });

// Lifts this process's own open-file limit for the test's many sockets.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t want) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = std::min(want, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  static rlim_t Current() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
  }

 private:
  rlimit saved_{};
};

TEST(ServerLimitsE2E, IdleAndSlowFloodUnderOpenFileLimitOf1024) {
  constexpr int kIdle = 2000;
  constexpr int kSlow = 50;
  const std::string prlimit = FindProgram("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed";
  OpenFileLimit limit(8192);
  if (OpenFileLimit::Current() < kIdle + kSlow + 256) {
    GTEST_SKIP() << "this process may open only " << OpenFileLimit::Current() << " files";
  }

  Service svc({.launcher = {prlimit, "--nofile=1024"}});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const pid_t pid = svc.child().pid();

  std::atomic<bool> stop{false};
  std::atomic<long> max_threads{0};
  std::thread sampler([&] {
    while (!stop) {
      max_threads = std::max(max_threads.load(), ProcStatus(pid, "Threads:"));
      std::this_thread::sleep_for(20ms);
    }
  });

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = ConnectLoopback(svc.port());
    if (fd >= 0) idle.push_back(fd);
  }
  // Slow senders: a request line, then one header byte every 200 ms.
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = ConnectLoopback(svc.port());
    if (fd < 0) continue;
    SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    slow.push_back(fd);
  }
  std::thread dribbler([&] {
    while (!stop) {
      for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(200ms);
    }
  });

  // A fresh client still gets its answer.
  HttpResponse health;
  WaitFor(15s, 0s, [&] {
    health = HttpGet(svc.URL("/healthz"));
    return health.status == 200;
  });
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(HttpGet(svc.URL("/metrics")).status, 200);
  EXPECT_TRUE(svc.child().Running()) << svc.child().Stderr();

  stop = true;
  dribbler.join();
  sampler.join();
  EXPECT_GT(max_threads.load(), 0);
  EXPECT_LE(max_threads.load(), 16);

  svc.child().Signal(SIGTERM);
  EXPECT_EQ(svc.child().Wait(1500ms), std::optional<int>(0)) << svc.child().Stderr();
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

// Under a low limit on its user's processes a thread may fail to start
// anywhere: the service then stops at start-up with the reason (exit 1), or
// serves, a scrape that cannot start its threads failing in the log. Never
// an abort, and never a server that listens without answering.
TEST(ServerLimitsE2E, LowProcessLimitFailsCleanly) {
  const std::string prlimit = FindProgram("prlimit");
  const std::string setpriv = FindProgram("setpriv");
  if (prlimit.empty() || setpriv.empty()) GTEST_SKIP() << "prlimit or setpriv is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "runs the service as another user (root)";
  const std::string probe_config =
      "icmp: {interval: 5s}\nmtr: {interval: 5s, timeout: 1s, max-hops: 3, count: 1}\n"
      "tcp: {interval: 5s}\nhttp_get: {interval: 5s}\n"
      "targets: [{name: closed, host: 127.0.0.1, port: \"1\", type: TCP}]\n";
  int served = 0;
  for (int limit = 1; limit <= 32; ++limit) {
    SCOPED_TRACE("process limit " + std::to_string(limit));
    // The limit counts every process of the user (nobody, who runs nothing else).
    Service svc({.launcher = {prlimit, "--nproc=" + std::to_string(limit), setpriv,
                              "--reuid=65534", "--regid=65534", "--clear-groups"},
                 .probe_config = probe_config,
                 .for_other_user = true});
    if (!svc.WaitReady()) {
      const auto code = svc.child().Wait(10s);
      ASSERT_TRUE(code.has_value()) << "neither answered nor exited";
      EXPECT_EQ(*code, 1);
      EXPECT_THAT(svc.child().Stderr(),
                  ContainsRegex("starting [^\n]*: Resource temporarily unavailable\n$"));
      continue;
    }
    ++served;
    EXPECT_EQ(HttpGet(svc.URL("/healthz")).status, 200);
    const auto scrape = HttpGet(svc.URL("/metrics"));
    if (scrape.status != 200) {
      EXPECT_EQ(scrape.status, 500);
      EXPECT_THAT(svc.Logs(), HasSubstr("Scrape failed: "));
    }
    EXPECT_EQ(svc.Stop(), std::optional<int>(0));
  }
  EXPECT_GT(served, 0) << "no limit was high enough to serve";
}

// Senders of half a request that reconnect whenever they are closed cannot
// keep complete requests waiting: at the connection bound the partial
// request that began first makes room, and headers must come sooner.
TEST(ServerLimitsE2E, HalfRequestFloodKeepsNoCompleteRequestWaiting) {
  const std::string prlimit = FindProgram("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed";
  Service svc({.launcher = {prlimit, "--nofile=256"}});  // 128 connections at most
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();

  std::atomic<bool> stop{false};
  std::atomic<int> connects{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      std::vector<pollfd> fds(100, pollfd{-1, POLLIN, 0});
      while (!stop) {
        for (auto& p : fds) {
          if (p.fd >= 0) continue;
          p.fd = ConnectLoopback(svc.port(), 100ms);
          if (p.fd >= 0 && SendAll(p.fd, "GET /metr")) ++connects;
        }
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (auto& p : fds) {
          if (p.fd < 0 || p.revents == 0) continue;
          char buf[256];
          if (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
          ::close(p.fd);  // closed by the server: again
          p.fd = -1;
        }
      }
      for (auto& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
      }
    });
  }
  EXPECT_TRUE(WaitFor(10s, 10ms, [&] { return connects >= 400; }));
  for (int i = 0; i < 5; ++i) {
    const auto r = HttpGet(svc.URL("/healthz"));
    EXPECT_EQ(r.status, 200) << r.error;
  }
  stop = true;
  for (auto& t : senders) t.join();
}

}  // namespace
}  // namespace reachmeter::testing
