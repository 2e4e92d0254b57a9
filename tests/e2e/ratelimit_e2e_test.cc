// The request rate limit as the real binary applies it on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/service.h"

namespace reachmeter::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(RateLimitE2E, AllRoutesShareOneBucket) {
  Service svc(
      {.extra_args = {"--use_ratelimit", "--rate_limit_size=5", "--rate_limit_interval=1h"}});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();  // token 1

  // Tokens 2 to 5, on the other routes (an unknown path takes one too).
  const std::vector<std::pair<std::string, long>> admitted = {
      {"/", 200}, {"/favicon.ico", 200}, {"/metrics", 200}, {"/nowhere", 404}};
  for (const auto& [path, status] : admitted) {
    EXPECT_EQ(HttpGet(svc.URL(path)).status, status) << path;
  }

  for (const std::string path : {"/healthz", "/metrics", "/"}) {
    auto refused = HttpGet(svc.URL(path));
    EXPECT_EQ(refused.status, 429) << path;
    EXPECT_EQ(refused.Header("content-type"), "text/html") << path;
    EXPECT_EQ(refused.body, "rate limited") << path;
  }
  // A refusal is no fault of the service: nothing is logged for it.
  EXPECT_THAT(svc.Logs(), Not(HasSubstr("rate limited")));
}

TEST(RateLimitE2E, ConcurrentBurstTakesEachTokenOnce) {
  constexpr int kSize = 10;
  constexpr int kBurst = 40;
  Service svc({.extra_args = {"--use_ratelimit", "--rate_limit_size=" + std::to_string(kSize),
                              "--rate_limit_interval=1h"}});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();  // one token gone

  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.emplace_back([&] {
      const long status = HttpGet(svc.URL("/healthz")).status;
      if (status == 200) ++served;
      if (status == 429) ++refused;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(served, kSize - 1);
  EXPECT_EQ(refused, kBurst - (kSize - 1));
}

struct UnlimitedCase {
  std::string name;
  std::vector<std::string> args;
  std::string logged;  // empty: no init error expected
};
// Shows the case by its name in test listings.
void PrintTo(const UnlimitedCase& c, std::ostream* os) { *os << c.name; }

class Unlimited : public ::testing::TestWithParam<UnlimitedCase> {};

TEST_P(Unlimited, BurstNeverSeesTooManyRequests) {
  Service svc({.extra_args = GetParam().args});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  // Well past the default bucket of 100.
  int refused = 0;
  int served = 0;
  for (int i = 0; i < 300; ++i) {
    const long status = HttpGet(svc.URL(i % 2 ? "/healthz" : "/favicon.ico")).status;
    refused += status == 429;
    served += status == 200;
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(served, 300);
  if (GetParam().logged.empty()) {
    EXPECT_THAT(svc.Logs(), Not(HasSubstr("ratelimit middleware init error")));
  } else {
    EXPECT_THAT(svc.Logs(),
                HasSubstr("]:  ratelimit middleware init error: " + GetParam().logged + "\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unlimited,
    ::testing::Values(
        UnlimitedCase{"NoFlag", {}, ""}, UnlimitedCase{"SwitchedOff", {"--no-use_ratelimit"}, ""},
        // A limiter that cannot be built leaves the service unlimited.
        UnlimitedCase{"ZeroSize",
                      {"--use_ratelimit", "--rate_limit_size=0"},
                      "limit must be greater than zero"},
        UnlimitedCase{"ZeroInterval",
                      {"--use_ratelimit", "--rate_limit_size=5", "--rate_limit_interval=0s"},
                      "invalid limit"},
        UnlimitedCase{"BothBadSizeReported",
                      {"--use_ratelimit", "--rate_limit_size=-1", "--rate_limit_interval=0s"},
                      "limit must be greater than zero"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace reachmeter::testing
