#include "probe/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/support.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, TimersRunInDueOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::promise<std::vector<std::string>> done;
  auto ran = std::make_shared<std::vector<std::string>>();
  loop.Post([&, ran] {
    const auto now = EventLoop::Clock::now();
    loop.AddTimer(now + 30ms, [ran] { ran->push_back("c"); });
    loop.AddTimer(now + 10ms, [ran] { ran->push_back("a"); });
    const auto never = loop.AddTimer(now + 20ms, [ran] { ran->push_back("cancelled"); });
    loop.AddTimer(now + 10ms, [ran] { ran->push_back("b"); });
    loop.CancelTimer(never);
    loop.AddTimer(now + 40ms, [&, ran] { done.set_value(*ran); });
  });
  EXPECT_EQ(done.get_future().get(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(EventLoop, PostedTasksRunOnTheLoopThreadInOrder) {
  EventLoop loop;
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    loop.Post([&, i] {
      threads.insert(std::this_thread::get_id());
      seen.push_back(i);
      if (i == 99) done.set_value();
    });
  }
  done.get_future().get();
  std::vector<int> in_order(100);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(seen, in_order);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(EventLoop, WatchedDescriptorUntilUnwatched) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EventLoop loop;
  std::promise<std::string> got;
  loop.Post([&] {
    ASSERT_TRUE(loop.Watch(fds[0], EPOLLIN, [&](uint32_t) {
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      loop.Unwatch(fds[0]);
      got.set_value(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    }));
  });
  ASSERT_EQ(::write(fds[1], "ping", 4), 4);
  EXPECT_EQ(got.get_future().get(), "ping");
  ::close(fds[0]);
  ::close(fds[1]);
}

struct NoDescriptorCase {
  std::string name;
  int spare;
  std::string error;
};
void PrintTo(const NoDescriptorCase& c, std::ostream* os) { *os << c.name; }

class EventLoopWithoutDescriptors : public ::testing::TestWithParam<NoDescriptorCase> {};

TEST_P(EventLoopWithoutDescriptors, SaysWhyAndStillRunsTasksAndTimers) {
  if (testing::kUnderSanitizer) {
    GTEST_SKIP() << "the sanitizer's runtime needs descriptors and address space";
  }
  std::optional<EventLoop> loop;
  {
    testing::DescriptorsTaken taken(GetParam().spare);
    loop.emplace();
  }
  ASSERT_TRUE(loop->error().has_value());
  EXPECT_EQ(loop->error()->message, GetParam().error);

  // Work on the loop ends instead of waiting for ever: tasks and timers run,
  // and watching a descriptor fails with the loop's error.
  std::promise<std::string> watched;
  std::promise<void> timer_ran;
  loop->Post([&] {
    auto st = loop->Watch(0, EPOLLIN, [](uint32_t) {});
    watched.set_value(st ? std::string("watched") : st.error().message);
    loop->AddTimer(EventLoop::Clock::now() + 1ms, [&] { timer_ran.set_value(); });
  });
  EXPECT_EQ(watched.get_future().get(), GetParam().error);
  timer_ran.get_future().wait();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventLoopWithoutDescriptors,
    ::testing::Values(NoDescriptorCase{"NoneLeft", 0, "epoll_create1: too many open files"},
                      NoDescriptorCase{"OneLeft", 1, "eventfd: too many open files"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace reachmeter
