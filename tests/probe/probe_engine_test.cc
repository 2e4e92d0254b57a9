// The engine on loopback, where every address of 127.0.0.0/8 answers echo
// requests: nothing leaves the machine.

#include "probe/probe_engine.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "probe/icmp_id.h"
#include "probe/ping.h"
#include "support/descriptors.h"
#include "support/support.h"
#include "support/lab.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Raw sockets need root (or CAP_NET_RAW).
#define SKIP_WITHOUT_RAW_SOCKETS(engine) \
  if ((engine).SocketError()) GTEST_SKIP() << (engine).SocketError()->message

TEST(ProbeEngine, AnswerReadLateStillCountsWithItsKernelTime) {
  auto engine = testing::EngineHere();
  SKIP_WITHOUT_RAW_SOCKETS(*engine);
  std::promise<Result<IcmpResult>> got;
  engine->Post([&] {
    engine->Send(EchoRequest{"127.0.0.1", 64, ProcessIcmpID().Get(), 100ms, 7},
                 [&](Result<IcmpResult> r) { got.set_value(std::move(r)); });
    // The loop is busy past the deadline; the answer came in long before.
    std::this_thread::sleep_for(300ms);
  });
  auto r = got.get_future().get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Matched, MatchKind::kEchoReply);
  EXPECT_EQ(r->PeerAddr, "127.0.0.1");
  EXPECT_GT(r->Elapsed, Duration(0));
  // Timed by the kernel's receive time, not by when the busy loop read it.
  EXPECT_LT(r->Elapsed, 300ms);
}

TEST(ProbeEngine, ManySeriesAtOnceOnOneThread) {
  auto engine = testing::EngineHere();
  SKIP_WITHOUT_RAW_SOCKETS(*engine);
  constexpr int kSeries = 300;
  const size_t threads_before = ThreadCount();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<PingResult> results;
  size_t peak_threads = 0;
  engine->Post([&] {
    for (int i = 0; i < kSeries; ++i) {
      const std::string address =
          "127.0." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250 + 1);
      Ping(*engine, "lo", address, 3s, 3, [&, address](Result<PingResult> r) {
        std::lock_guard lock(mu);
        results.push_back(r ? *r : PingResultOf("lo", address, 3, {}));
        cv.notify_all();
      });
    }
  });
  {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, 10ms, [&] { return results.size() == kSeries; })) {
      peak_threads = std::max(peak_threads, ThreadCount());
    }
  }
  EXPECT_LE(peak_threads, threads_before);
  for (const PingResult& r : results) {
    EXPECT_TRUE(r.Success) << r.DestIp;
    EXPECT_EQ(r.SntFailSummary, 0) << r.DestIp;
  }
}

TEST(ProbeEngine, WithoutDescriptorsForItsLoopExchangesFailWithTheReason) {
  if (testing::kUnderSanitizer) {
    GTEST_SKIP() << "the sanitizer's runtime needs descriptors and address space";
  }
  std::optional<ProbeEngine> engine;
  {
    // The loop's first descriptor comes, its second does not; the loop gives
    // the first back, and the IPv4 socket takes it.
    testing::DescriptorsTaken taken(1);
    engine.emplace();
  }
  ASSERT_TRUE(engine->StartError().has_value());
  EXPECT_EQ(engine->StartError()->message, "eventfd: too many open files");
  if (engine->Kind() == SocketKind::kNone) GTEST_SKIP() << "no ICMP socket can be opened here";
  // The socket is there but cannot be watched: the exchange fails with the
  // reason rather than as a time-out.
  auto r = testing::RunOn<Result<IcmpResult>>(*engine, [](EchoTransport& t, auto done) {
    t.Send({"127.0.0.1", 64, ProcessIcmpID().Get(), 1s, 1}, std::move(done));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "eventfd: too many open files");
}

TEST(ProbeEngine, WhatIsNeverSent) {
  auto engine = testing::EngineHere();
  struct Case {
    EchoRequest request;
    bool error;
    std::string message;
  };
  const int id = ProcessIcmpID().Get();
  const Case cases[] = {
      {{"not-an-address", 64, id, 1s, 3}, true, "destination ip: not-an-address is invalid"},
      {{"fe80::1%lo", 64, id, 1s, 4}, true, "destination ip: fe80::1%lo is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.destination);
    auto r = testing::RunOn<Result<IcmpResult>>(*engine, 
        [&](EchoTransport& t, auto done) { t.Send(c.request, std::move(done)); });
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->Matched, MatchKind::kNone);
      EXPECT_EQ(r->PeerAddr, "");
    }
  }
}

TEST(ProbeEngine, BothFamiliesOnLoopback) {
  auto engine = testing::EngineHere();
  SKIP_WITHOUT_RAW_SOCKETS(*engine);
  if (engine->SocketError(AF_INET6)) GTEST_SKIP() << engine->SocketError(AF_INET6)->message;
  const int id = ProcessIcmpID().Get();
  for (const char* address : {"127.0.0.1", "::ffff:127.0.0.1", "::1", "0:0::1"}) {
    SCOPED_TRACE(address);
    auto r = testing::RunOn<Result<IcmpResult>>(*engine, [&](EchoTransport& t, auto done) {
      t.Send(EchoRequest{address, 64, id, 1s, 11}, std::move(done));
    });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Matched, MatchKind::kEchoReply);
    // The canonical text of who answered.
    EXPECT_EQ(r->PeerAddr,
              std::string(address).find('.') != std::string::npos ? "127.0.0.1" : "::1");
    EXPECT_GT(r->Elapsed, Duration(0));
  }
}

TEST(ProbeEngine, AnExchangeInFlightIsNeverShared) {
  auto engine = testing::EngineHere();
  SKIP_WITHOUT_RAW_SOCKETS(*engine);
  // The same identifier and sequence twice at once: the second cannot be told
  // apart from the first, so it fails instead of taking the first's answer.
  const int id = ProcessIcmpID().Get();
  std::promise<Result<IcmpResult>> first, second;
  engine->Post([&] {
    engine->Send(EchoRequest{"127.0.0.2", 64, id, 1s, 9},
                 [&](Result<IcmpResult> r) { first.set_value(std::move(r)); });
    engine->Send(EchoRequest{"127.0.0.3", 64, id, 1s, 9},
                 [&](Result<IcmpResult> r) { second.set_value(std::move(r)); });
  });
  auto a = first.get_future().get();
  auto b = second.get_future().get();
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->PeerAddr, "127.0.0.2");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "echo identifier and sequence already in flight");
}

TEST(ProbeEngine, UrgentRequestsGoAheadOfTheQueue) {
  auto engine = testing::EngineHere();
  SKIP_WITHOUT_RAW_SOCKETS(*engine);
  // Far more than one burst waits for the send rate when the urgent one comes.
  // Tokens come back while the requests are queued (more on a slow machine),
  // so what matters is how many were already on the wire by then.
  constexpr int kQueued = 3000;
  const int id = ProcessIcmpID().Get();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> answered;  // sequence numbers, in the order their exchanges ended
  std::ptrdiff_t sent_before = 0;
  engine->Post([&] {
    auto send = [&](int i) {
      EchoRequest request{"127.0.0.1", 64, id, 3s, i};
      request.urgent = i == kQueued;
      engine->Send(request, [&, i](Result<IcmpResult> r) {
        EXPECT_TRUE(r.has_value()) << r.error().message;
        std::lock_guard lock(mu);
        answered.push_back(i);
        cv.notify_all();
      });
    };
    for (int i = 0; i < kQueued; ++i) send(i);
    sent_before = kQueued - static_cast<std::ptrdiff_t>(engine->Waiting());
    send(kQueued);
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answered.size() == kQueued + 1; });
  ASSERT_LT(sent_before + static_cast<std::ptrdiff_t>(ProbeEngine::kSendBurst), kQueued)
      << "the machine queued too slowly for the test to mean anything";
  const auto urgent = std::find(answered.begin(), answered.end(), kQueued) - answered.begin();
  EXPECT_LT(urgent, sent_before + static_cast<std::ptrdiff_t>(ProbeEngine::kSendBurst));
}

}  // namespace
}  // namespace reachmeter
