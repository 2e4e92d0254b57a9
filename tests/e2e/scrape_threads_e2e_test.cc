// The service's threads stay within their bound however many scrapes run at
// once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/service.h"
#include "support/support.h"

namespace reachmeter::testing {
namespace {

// The bound the service states for its threads (src/server/http.h).
constexpr long kThreadBound = 15;

long ThreadsOf(pid_t pid) {
  // The error_code overload makes a process that is gone count as 0 instead of throwing. Linux
  // lists one entry per thread in this directory.
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return 0;
  return std::distance(tasks, std::filesystem::directory_iterator());
}

// Twenty client threads scrape twice each while the test thread samples the service's thread count
// and keeps the highest value seen.
TEST(ScrapeThreadsE2E, TwentyConcurrentScrapersStayWithinTheThreadBound) {
  Service svc({.probe_config = "icmp:\n  interval: 5s\n"
                               "mtr:\n  interval: 5s\n  timeout: 1s\n  max-hops: 5\n  count: 1\n"
                               "tcp:\n  interval: 5s\n"
                               "http_get:\n  interval: 15s\n"
                               "targets:\n"
                               "  - {name: lo1, host: 127.0.0.1, type: ICMP}\n"
                               "  - {name: lo2, host: 127.0.0.2, type: ICMP}\n"
                               "  - {name: both, host: 127.0.0.3, type: ICMP+MTR}\n"
                               "  - {name: closed, host: 127.0.0.1, port: \"1\", type: TCP}\n",
               .stop_on_destruction = true});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const pid_t pid = svc.child().pid();

  constexpr size_t kScrapers = 20;
  constexpr size_t kScrapesEach = 2;
  // The running count starts at its full value instead of being raised by the threads; otherwise
  // the sampling loop could see 0 and end before the first one started.
  std::atomic<size_t> answered{0}, running{kScrapers};
  // One slot per scraper, so no lock is needed; a second failure overwrites the first.
  std::vector<std::string> failures(kScrapers);
  long most = ThreadsOf(pid);
  {
    // Leaving this block joins the jthreads, so the slots are read only once nobody writes them.
    std::vector<std::jthread> scrapers;
    for (size_t s = 0; s < kScrapers; ++s) {
      // The index is captured by value because the loop changes it; the rest outlives the threads.
      scrapers.emplace_back([&, s] {
        for (size_t i = 0; i < kScrapesEach; ++i) {
          auto r = HttpGet(svc.URL("/metrics"));
          if (r.status == 200) {
            ++answered;
          } else {
            failures[s] = std::to_string(r.status) + " " + r.error + r.body;
          }
        }
        --running;
      });
    }
    // The count is read as long as any scrape runs.
    while (running > 0) {
      most = std::max(most, ThreadsOf(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  most = std::max(most, ThreadsOf(pid));
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(answered.load(), kScrapers * kScrapesEach);
  EXPECT_LE(most, kThreadBound);
  // A count that could never be read would be 0 and pass the upper bound, so this rules it out.
  EXPECT_GT(most, 0);
}

}  // namespace
}  // namespace reachmeter::testing
