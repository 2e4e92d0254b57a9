/*
 * Checks how Ping runs a series of echoes: its statistics, the pacing between echoes, the reason
 * given for a failed series, and the identifiers it uses. Most tests go through Scripted, which
 * picks an answer by sequence number and records the request, and FakeTransport, which plays those
 * answers on a virtual clock so that times can be compared exactly. PingWith joins the two and
 * returns plain statistics, while tests that need the error or held sends drive the transport
 * themselves. The later tests use PingAndWait, on IPv6 loopback and inside the lab, and check
 * round trips against bounds instead of exact values.
 */
#include "probe/ping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "probe/icmp_id.h"
#include "support/fake_transport.h"
#include "support/lab.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::FakeTransport;
using testing::RunOnFake;
using testing::PingAndWait;

// One scripted answer per echo; an unset Elapsed means the exchange failed.
struct Answer {
  std::optional<Duration> elapsed;
  // The default is the address the scripted tests ping, so an answer that gives just a time counts
  // as the target's own. Another peer makes it a stranger's answer.
  std::string peer = "192.0.2.7";
  MatchKind kind = MatchKind::kEchoReply;
};

// Copy of the request fields as the scripted network saw them, taken even when the answer is a
// failure.
struct Recorded {
  std::string destination;
  int ttl;
  int identifier;
  Duration timeout;
  int sequence;
};

// The returned function owns the answers but keeps only a pointer to the record, so the vector
// behind calls must outlive the transport that holds the function.
FakeTransport::Network Scripted(std::vector<Answer> answers, std::vector<Recorded>* calls) {
  return [answers = std::move(answers), calls](const EchoRequest& q) -> Result<IcmpResult> {
    calls->push_back({q.destination, q.ttl, q.identifier, q.timeout, q.sequence});
    // Lookup is by sequence number, not by order of arrival, so a series must number its echoes
    // from 0. A sequence past the script makes at() throw.
    const auto& a = answers.at(static_cast<size_t>(q.sequence));
    // The text is fixed and does not follow the request's time-out; the test of failure reasons
    // compares it word for word.
    if (!a.elapsed) return MakeError("no answer within 3s");
    return IcmpResult{a.kind, a.peer, *a.elapsed};
  };
}

// A series over a scripted network, on the virtual clock. `took` gets the
// virtual time the series took.
PingResult PingWith(FakeTransport::Network network, const std::string& host,
                    const std::string& address, Duration timeout, int64_t count,
                    std::vector<FakeTransport::Sent>* sent = nullptr, Duration* took = nullptr) {
  FakeTransport transport(std::move(network));
  auto r = RunOnFake<Result<PingResult>>(transport, [&](EchoTransport& t, auto done) {
    Ping(t, host, address, timeout, count, std::move(done));
  });
  // The transport is local to this function, so its log and elapsed time have to be copied out
  // before it goes away.
  if (sent != nullptr) *sent = transport.sent();
  if (took != nullptr) *took = transport.Elapsed();
  // A failed series says why, and nothing else: its statistics are those of
  // a series that nothing answered.
  return r ? *r : PingResultOf(host, address, count, {});
}

TEST(Ping, Statistics) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    PingResult want;
  };
  const auto ms = [](int n) { return Duration(milliseconds(n)); };
  // The wanted fields are positional, in PingResult's order. For 10, 20 and 30 ms the mean is 20
  // ms, so the squared deviations are 100 + 0 + 100 ms², or 2e14 ns². Dividing by 3 and taking the
  // root gives 8164965 ns after truncation; dividing by 2 gives exactly 10 ms. For 1 and 2 ns the
  // mean 1.5 truncates to 1, yet the squared deviation is still wanted as 0: measured from the
  // truncated mean it would be 1.
  const Case cases[] = {
      {"10, 20 and 30 ms",
       {{ms(10)}, {ms(20)}, {ms(30)}},
       {true, "", "", 0, ms(60), ms(10), ms(20), ms(30), nanoseconds(200000000000000),
        nanoseconds(8164965), ms(10), ms(20), 3, 0, ms(60)}},
      {"only the second answered",
       {{}, {ms(15)}, {}},
       {true, "", "", 2.0 / 3.0, ms(15), ms(15), ms(15), ms(15), {}, {}, {}, {}, 3, 2, ms(15)}},
      {"nothing answered",
       {{}, {}, {}},
       {false, "", "", 1, {}, {}, {}, {}, {}, {}, {}, {}, 3, 3, {}}},
      {"average truncates",
       {{nanoseconds(1)}, {nanoseconds(2)}},
       {true, "", "", 0, nanoseconds(3), nanoseconds(1), nanoseconds(1), nanoseconds(2),
        nanoseconds(0), nanoseconds(0), nanoseconds(0), nanoseconds(1), 2, 0, nanoseconds(3)}},
      // A router's time exceeded report, or another node's echo reply, is an
      // answer to the exchange but not from the target.
      {"answers from another node",
       {{ms(5), "10.200.1.2", MatchKind::kTimeExceeded}, {ms(7)}, {ms(9), "10.200.2.2"}},
       {true, "", "", 2.0 / 3.0, ms(7), ms(7), ms(7), ms(7), {}, {}, {}, {}, 3, 2, ms(7)}},
      {"count 0", {}, {false, "", "", 1, {}, {}, {}, {}, {}, {}, {}, {}, 0, 0, {}}},
  };
  for (const auto& c : cases) {
    std::vector<Recorded> calls;
    // The series is as long as its script, so the case without answers asks for a count of 0 and
    // must send nothing.
    const auto count = static_cast<int64_t>(c.answers.size());
    const PingResult r = PingWith(Scripted(c.answers, &calls), "gw.example", "192.0.2.7",
                                  std::chrono::seconds(3), count);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.Success, c.want.Success);
    // The table leaves both address fields empty; they are compared with the arguments passed
    // above, not with the wanted result.
    EXPECT_EQ(r.DestAddr, "gw.example");
    EXPECT_EQ(r.DestIp, "192.0.2.7");
    EXPECT_DOUBLE_EQ(r.DropRate, c.want.DropRate);
    EXPECT_EQ(r.SumTime, c.want.SumTime);
    EXPECT_EQ(r.BestTime, c.want.BestTime);
    EXPECT_EQ(r.AvgTime, c.want.AvgTime);
    EXPECT_EQ(r.WorstTime, c.want.WorstTime);
    EXPECT_EQ(r.SquaredDeviationTime, c.want.SquaredDeviationTime);
    EXPECT_EQ(r.UncorrectedSDTime, c.want.UncorrectedSDTime);
    EXPECT_EQ(r.CorrectedSDTime, c.want.CorrectedSDTime);
    EXPECT_EQ(r.RangeTime, c.want.RangeTime);
    EXPECT_EQ(r.SntSummary, c.want.SntSummary);
    EXPECT_EQ(r.SntFailSummary, c.want.SntFailSummary);
    EXPECT_EQ(r.SntTimeSummary, c.want.SntTimeSummary);
    // Fatal on mismatch, because the loop below relies on one recorded call per scripted answer.
    ASSERT_EQ(calls.size(), c.answers.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].destination, "192.0.2.7");
      EXPECT_EQ(calls[i].ttl, 128);
      // One identifier serves the whole series; the sequence number alone tells its echoes apart.
      EXPECT_EQ(calls[i].identifier, calls[0].identifier);
      EXPECT_EQ(calls[i].timeout, std::chrono::seconds(3));
      EXPECT_EQ(calls[i].sequence, static_cast<int>(i));
    }
  }
}

TEST(Ping, EchoesGoWhenAnsweredOrSpacedAndKeepTheirOwnTimeOuts) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::vector<Duration> sent_at;  // after the first echo
    Duration took;
    int64_t answered;
    // Per echo: sent while the one before was still unanswered, so it goes
    // ahead of other series' echoes.
    std::vector<bool> urgent;
  };
  const auto ms = [](int n) { return Duration(milliseconds(n)); };
  // A next echo goes at the answer to the one before or 500 ms after it, whichever is first, and
  // the series ends with its last outstanding echo. With answers after 800, 2900 and 100 ms,
  // echoes go at 0, 500 and 1000 and end at 800, 3400 and 1100, so the series takes 3400 ms. In
  // the last case the second echo is answered at 505, so the third goes then and times out at
  // 3505. It is not urgent although the first is still unanswered: just the echo directly before
  // counts.
  const Case cases[] = {
      {"answered at once",
       {{ms(10)}, {ms(20)}, {ms(30)}},
       {ms(0), ms(10), ms(30)},
       ms(60),
       3,
       {false, false, false}},
      // A silent address takes two spacings and one time-out, not three.
      {"silent", {{}, {}, {}}, {ms(0), ms(500), ms(1000)}, ms(4000), 0, {false, true, true}},
      // A late answer still counts: each echo waits out its own time-out.
      {"slower than the spacing",
       {{ms(800)}, {ms(2900)}, {ms(100)}},
       {ms(0), ms(500), ms(1000)},
       ms(3400),
       3,
       {false, true, true}},
      {"only the first answered late",
       {{ms(600)}, {}, {}},
       {ms(0), ms(500), ms(1000)},
       ms(4000),
       1,
       {false, true, true}},
      {"the second answered at once",
       {{}, {ms(5)}, {}},
       {ms(0), ms(500), ms(505)},
       ms(3505),
       1,
       {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Recorded> calls;
    std::vector<FakeTransport::Sent> sent;
    Duration took{0};
    const PingResult r = PingWith(Scripted(c.answers, &calls), "h", "192.0.2.7",
                                  std::chrono::seconds(3), 3, &sent, &took);
    ASSERT_EQ(sent.size(), c.sent_at.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      // Times are taken relative to the first echo, so the clock's starting value does not matter.
      EXPECT_EQ(sent[i].at - sent[0].at, c.sent_at[i]) << "echo " << i;
      EXPECT_EQ(sent[i].request.sequence, static_cast<int>(i));
      EXPECT_EQ(sent[i].request.urgent, c.urgent[i]) << "echo " << i;
    }
    EXPECT_EQ(took, c.took);
    // For a silent series PingWith returns the statistics of no answers, 3 sent and 3 failed,
    // which gives the wanted 0.
    EXPECT_EQ(r.SntSummary - r.SntFailSummary, c.answered);
  }
}

TEST(Ping, SpacingCountsFromWhenTheEchoLeft) {
  // Every echo waits 300 ms for the send rate before it leaves: the next one
  // goes when the previous is answered or 500 ms after it left, never ahead
  // of it.
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::vector<Duration> left_at;
    Duration took;
  };
  const auto ms = [](int n) { return Duration(milliseconds(n)); };
  // Answered: the first echo leaves at 300 and is answered at 310, the second leaves 300 later at
  // 610, is answered at 630, and the third leaves at 930 and ends at 960. Silent: 300 + 500 + 300
  // = 1100, then 1900, and the 3 s time-out, also counted from leaving, ends the series at 4900.
  const Case cases[] = {
      {"answered at once", {{ms(10)}, {ms(20)}, {ms(30)}}, {ms(300), ms(610), ms(930)}, ms(960)},
      {"silent", {{}, {}, {}}, {ms(300), ms(1100), ms(1900)}, ms(4900)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Recorded> calls;
    FakeTransport transport(Scripted(c.answers, &calls));
    transport.HoldSends(ms(300));
    const auto r = RunOnFake<Result<PingResult>>(transport, [](EchoTransport& t, auto done) {
      Ping(t, "h", "192.0.2.7", std::chrono::seconds(3), 3, std::move(done));
    });
    ASSERT_EQ(transport.sent().size(), c.left_at.size());
    for (size_t i = 0; i < c.left_at.size(); ++i) {
      // Now minus Elapsed is the virtual time at which the run began. Measuring from there, and
      // not from the first echo, makes the first echo's own 300 ms hold visible.
      EXPECT_EQ(transport.sent()[i].at - (transport.Now() - transport.Elapsed()), c.left_at[i])
          << "echo " << i;
      EXPECT_EQ(transport.sent()[i].request.sequence, static_cast<int>(i));
    }
    EXPECT_EQ(transport.Elapsed(), c.took);
    // In these cases either every echo is answered or none is, so the first answer stands for the
    // whole series.
    EXPECT_EQ(r.has_value(), c.answers[0].elapsed.has_value());
  }
}

// Calls Ping directly because PingWith replaces a failed result by statistics and drops the
// message.
TEST(Ping, SeriesThatNothingAnsweredSaysWhy) {
  struct Case {
    std::vector<Answer> answers;
    std::string error;  // empty: the series succeeded
  } cases[] = {
      {{{}, {}}, "no answer within 3s"},
      {{{milliseconds(5), "192.0.2.99"}, {milliseconds(5), "192.0.2.99"}},
       "answer from 192.0.2.99, not 192.0.2.7"},
      {{{milliseconds(5), "10.200.1.2", MatchKind::kTimeExceeded},
        {milliseconds(5), "10.200.1.2", MatchKind::kTimeExceeded}},
       "time exceeded from 10.200.1.2"},
      // The last failure is the reason.
      {{{milliseconds(5), "192.0.2.99"}, {}}, "no answer within 3s"},
      {{{}, {milliseconds(5)}}, ""},
  };
  for (const auto& c : cases) {
    std::vector<Recorded> calls;
    FakeTransport transport(Scripted(c.answers, &calls));
    auto r = RunOnFake<Result<PingResult>>(transport, [&](EchoTransport& t, auto done) {
      Ping(t, "h", "192.0.2.7", std::chrono::seconds(3), 2, std::move(done));
    });
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // touched on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(Ping, RunsTakeDifferentIdentifiers) {
  std::vector<Recorded> first, second;
  // The result is ignored: the echo fails, but its identifier has been recorded by then.
  PingWith(Scripted({{}}, &first), "a", "192.0.2.7", std::chrono::seconds(1), 1);
  PingWith(Scripted({{}}, &second), "b", "192.0.2.7", std::chrono::seconds(1), 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].identifier, second[0].identifier);
  EXPECT_GE(first[0].identifier, 1);
  EXPECT_LE(first[0].identifier, 65499);
}

TEST(Ping, IPv6LoopbackIsAnswered) {
  const PingResult r = PingAndWait("localhost", "::1", std::chrono::seconds(3), 3);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.DropRate, 0);
  EXPECT_EQ(r.SntSummary, 3);
  EXPECT_EQ(r.SntFailSummary, 0);
  EXPECT_GT(r.SumTime, Duration(0));
}

class PingLabTest : public testlab::LabTest {};

TEST_F(PingLabTest, ReachableLoopingAndIgnoringAddresses) {
  lab().RunInProber([&] {
    const PingResult ok = PingAndWait("target.lab", lab().Addr("target"), std::chrono::seconds(1), 3);
    EXPECT_TRUE(ok.Success);
    EXPECT_EQ(ok.DropRate, 0);
    EXPECT_EQ(ok.SntSummary, 3);
    EXPECT_EQ(ok.SntFailSummary, 0);
    EXPECT_GT(ok.BestTime.count(), 0);

    // Towards the loop every request ends in a router's time exceeded report:
    // the exchange succeeds, but the target never answered.
    const std::string loop = lab().Addr("loop");
    // A single exchange first, to show that the report arrives as a successful result. The series
    // below must then count the same kind of answer as a failure, leaving no time in its sum.
    auto report =
        testing::EchoAndWait(loop, 128, ProcessIcmpID().Get(), std::chrono::seconds(1), 0);
    // A failed assertion returns from this lambda only and skips the checks after it.
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->Matched, MatchKind::kTimeExceeded);
    EXPECT_NE(report->PeerAddr, loop);
    const PingResult looped = PingAndWait("loop", loop, std::chrono::seconds(1), 3);
    EXPECT_FALSE(looped.Success);
    EXPECT_EQ(looped.DropRate, 1);
    EXPECT_EQ(looped.SntFailSummary, 3);
    EXPECT_EQ(looped.SumTime, Duration(0));

    const PingResult silent = PingAndWait("quiet", lab().Addr("ignoring"), milliseconds(300), 2);
    EXPECT_FALSE(silent.Success);
    EXPECT_EQ(silent.DropRate, 1);
  });
}

// Runs to a slow and a fast address at the same time must not take each
// other's answers.
TEST_F(PingLabTest, OverlappingRunsKeepTheirAnswers) {
  // Checked before the thread starts, since returning early with an unjoined std::thread would
  // terminate the process.
  ASSERT_FALSE(lab().Addr("slow").empty()) << "the lab came up without its slow responder";
  PingResult slow;
  std::vector<PingResult> fast;
  // This thread alone writes slow and the main thread alone writes fast, so neither needs a lock.
  std::thread slow_run([&] {
    lab().RunInProber(
        [&] { slow = PingAndWait("slow.lab", lab().Addr("slow"), std::chrono::seconds(2), 3); });
  });
  lab().RunInProber([&] {
    for (int i = 0; i < 20; ++i) {
      fast.push_back(PingAndWait("target.lab", lab().Addr("target"), std::chrono::seconds(2), 3));
    }
  });
  // Must come before slow is read below: joining makes the other thread's write visible here.
  slow_run.join();

  EXPECT_EQ(slow.DropRate, 0);
  EXPECT_EQ(slow.SntFailSummary, 0);
  EXPECT_GE(slow.BestTime, milliseconds(200));
  EXPECT_LT(slow.WorstTime, milliseconds(1000));
  // The slow address answers after 200 ms: a fast run that took one of its
  // answers would have a round trip that long.
  for (const auto& r : fast) {
    EXPECT_EQ(r.DropRate, 0);
    EXPECT_LT(r.WorstTime, milliseconds(200));
  }
}

}  // namespace
}  // namespace reachmeter
