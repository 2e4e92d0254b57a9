/*
 * Sends real ICMP echo requests and checks who answers, with which kind of message and how fast.
 * The loopback test needs root but not the lab fixture; the others look up lab addresses by name
 * and probe from inside RunInProber. Exchanges that may get an answer take their identifier from
 * the process-wide source, so consecutive probes can be told apart. A missing answer is an
 * expected outcome here and arrives as an error with a fixed text.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "probe/icmp_id.h"
#include "support/lab.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using std::chrono::milliseconds;
using testlab::IsRoot;

class IcmpLabTest : public testlab::LabTest {};

constexpr auto kTimeout = milliseconds(600);

TEST(IcmpLoopback, OwnRequestIsSkippedAndReplyMatches) {
  if (!IsRoot()) GTEST_SKIP() << "raw sockets need root";
  const int id = ProcessIcmpID().Get();
  // The IPv4-mapped form has to travel as IPv4, so both spellings must report the plain peer
  // 127.0.0.1.
  for (const std::string dst : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    // The raw socket sees the echo request itself first on loopback.
    auto r = testing::EchoAndWait(dst, 64, id, std::chrono::seconds(2), 7);
    ASSERT_TRUE(r.has_value()) << dst << ": " << r.error().message;
    EXPECT_EQ(r->Matched, MatchKind::kEchoReply) << dst;
    EXPECT_EQ(r->PeerAddr, "127.0.0.1") << dst;
    EXPECT_GT(r->Elapsed.count(), 0) << dst;
  }
}

TEST_F(IcmpLabTest, Exchanges) {
  struct Case {
    const char* name;
    std::string dst;
    int ttl;
    std::string want_peer;  // empty: the exchange times out
    // The default suits the rows answered by a target; rows where a router answers override it,
    // and rows that time out never read it.
    MatchKind want_kind = MatchKind::kEchoReply;
  };
  const Case cases[] = {
      {"far target", lab().Addr("target"), 64, lab().Addr("target")},
      {"second target address", lab().Addr("answering"), 64, lab().Addr("answering")},
      {"IPv4-mapped target", "::ffff:" + lab().Addr("target"), 64, lab().Addr("target")},
      {"TTL 1 is answered by r1", lab().Addr("target"), 1, lab().Addr("r1"), MatchKind::kTimeExceeded},
      {"TTL 2 is answered by r2", lab().Addr("target"), 2, lab().Addr("r2"), MatchKind::kTimeExceeded},
      {"address that ignores echo", lab().Addr("ignoring"), 64, ""},
      {"blackhole", lab().Addr("blackhole"), 64, ""},
  };
  lab().RunInProber([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = testing::EchoAndWait(c.dst, c.ttl, ProcessIcmpID().Get(), kTimeout, 1);
      if (c.want_peer.empty()) {
        // A failed ASSERT returns from the lambda, not just from this round, so the remaining
        // cases are skipped.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "no answer within 0.6s");
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->Matched, c.want_kind);
      EXPECT_EQ(r->PeerAddr, c.want_peer);
      EXPECT_GT(r->Elapsed.count(), 0);
    }

    // The TTL is an eight-bit header field. Cut down to it, 300 would become 300 - 256 = 44 and
    // could still reach the target, so an error is the required result.
    auto ttl = testing::EchoAndWait(lab().Addr("target"), 300, 1, kTimeout, 1);
    ASSERT_FALSE(ttl.has_value()) << "a TTL above 255 cannot be set";
  });
}

TEST_F(IcmpLabTest, SlowTargetAndSilentRouter) {
  ASSERT_FALSE(lab().Addr("slow").empty()) << "the lab came up without its slow responder";
  // The router stays silent for the rest of the test, so the last two exchanges differ in their
  // TTL: 64 passes through r1, 1 expires there.
  ASSERT_TRUE(lab().Silence("r1"));
  lab().RunInProber([&] {
    auto slow = testing::EchoAndWait(lab().Addr("slow"), 64, ProcessIcmpID().Get(),
                                     std::chrono::seconds(2), 3);
    ASSERT_TRUE(slow.has_value()) << slow.error().message;
    EXPECT_EQ(slow->PeerAddr, lab().Addr("slow"));
    // The responder holds each answer 200 ms: the round trip includes that.
    EXPECT_GE(slow->Elapsed, milliseconds(200));
    // Half of the two-second time-out: an answer noticed only near the deadline fails here.
    EXPECT_LT(slow->Elapsed, milliseconds(1000));

    // A silent router still forwards, but its TTL report never comes.
    auto through =
        testing::EchoAndWait(lab().Addr("target"), 64, ProcessIcmpID().Get(), kTimeout, 4);
    ASSERT_TRUE(through.has_value()) << through.error().message;
    EXPECT_EQ(through->PeerAddr, lab().Addr("target"));
    auto silent = testing::EchoAndWait(lab().Addr("target"), 1, ProcessIcmpID().Get(), kTimeout, 5);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().message, "no answer within 0.6s");
  });
}

}  // namespace
}  // namespace reachmeter
