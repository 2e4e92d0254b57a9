#include "server/status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "probe/redacted_url.h"
#include "support/html_check.h"

namespace reachmeter {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::HtmlNode;
using ::testing::Not;
using testing::ParseHtmlStrict;
using namespace std::chrono_literals;

constexpr char kHostile[] = "<script>alert('x & \"y\"')</script>";

const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 1h;
const auto kEarlier = kNow - 5s;
constexpr char kEarlierText[] = "2026-12-17 00:59:55Z (5s ago)";

Target T(std::string name, std::string host, std::string type, std::string port = "") {
  Target t;
  t.Name = std::move(name);
  t.Host = std::move(host);
  t.Type = std::move(type);
  t.Port = std::move(port);
  return t;
}

// Every kind of target a page shows: up, down, unresolved, never probed, a
// hostile name, a password in a URL, a trace with a silent hop.
struct Scene {
  NetworkConfig config;
  StatusBoard board;
  std::string page;

  Scene() {
    const std::string secret_url = "http://user:secret@example.test/x";
    config.Targets = {
        T("up-ping", "host-a", "ICMP"),
        T("down-ping", "host-b", "ICMP"),
        T("nowhere", "nowhere.invalid", "ICMP"),
        T(kHostile, "h&o\"st", "ICMP"),
        T("never", "host-n", "ICMP"),
        T("web", "host-c", "TCP", "443"),
        T("closed", "host-d", "TCP", "81"),
        T("site", secret_url, "HTTPGet"),
        T("broken", "http://broken.test/", "HTTPGet"),
        T("path", "host-e", "MTR"),
        T("gone", "nowhere2.invalid", "MTR"),
    };
    using F = StatusFamily;
    board.Set(F::kPing, StatusRow{.name = "up-ping",
                                  .host = "host-a",
                                  .address = "192.0.2.10",
                                  .up = true,
                                  .loss = 0.0,
                                  .best = 1ms,
                                  .mean = 2ms,
                                  .worst = 3500us,
                                  .when = kEarlier,
                                  .recent = {{10s, 2ms}, {5s, std::nullopt}, {1s, 3ms}},
                                  .window = 15s});
    board.Set(F::kPing, StatusRow{.name = "down-ping",
                                  .host = "host-b",
                                  .address = "192.0.2.11",
                                  .loss = 1.0,
                                  .reason = "no answer",
                                  .when = kEarlier});
    board.Set(F::kPing,
              UnresolvedStatusRow("nowhere", "nowhere.invalid",
                                  "lookup nowhere.invalid: Domain name not found", kEarlier));
    board.Set(F::kPing, StatusRow{.name = kHostile,
                                  .host = "h&o\"st",
                                  .address = "192.0.2.12",
                                  .up = true,
                                  .loss = 0.0,
                                  .best = 1ms,
                                  .mean = 1ms,
                                  .worst = 1ms,
                                  .when = kEarlier});
    board.Set(F::kTcp, StatusRow{.name = "web",
                                 .host = "host-c",
                                 .address = "192.0.2.13",
                                 .up = true,
                                 .loss = 0.0,
                                 .elapsed = 4250us,
                                 .when = kEarlier});
    board.Set(F::kTcp, StatusRow{.name = "closed",
                                 .host = "host-d",
                                 .address = "192.0.2.14",
                                 .loss = 1.0,
                                 .reason = "connection refused",
                                 .when = kEarlier});
    board.Set(F::kHttpGet, StatusRow{.name = "site",
                                     .host = RedactedURL(secret_url),
                                     .address = RedactedURL(secret_url),
                                     .up = true,
                                     .elapsed = 12ms,
                                     .http_status = 200,
                                     .when = kEarlier});
    board.Set(F::kHttpGet, StatusRow{.name = "broken",
                                     .host = "http://broken.test/",
                                     .address = "http://broken.test/",
                                     .elapsed = 7ms,
                                     .http_status = 503,
                                     .reason = "HTTP status 503",
                                     .when = kEarlier});
    MtrResult trace;
    trace.DestAddr = "192.0.2.20";
    auto hop = [](int64_t ttl, std::string to, double loss, Duration avg) {
      IcmpHop h;
      h.TTL = ttl;
      h.AddressTo = std::move(to);
      h.Loss = loss;
      h.Snt = 10;
      h.LastTime = avg;
      h.AvgTime = avg;
      h.BestTime = avg - 100us;
      h.WorstTime = avg + 200us;
      h.UncorrectedSDTime = 50us;
      return h;
    };
    trace.Hops = {hop(1, "10.0.0.1", 0, 1ms), hop(2, "unknown", 1, 0ms),
                  hop(3, "192.0.2.20", 0.1, 3ms)};
    board.SetTrace(TraceStatusOf("path", "host-e", "192.0.2.20", trace, kEarlier));
    board.Set(F::kMtr, UnresolvedStatusRow("gone", "nowhere2.invalid", "", kEarlier));
    board.AddFailure({kEarlier - 1s, F::kTcp, "closed", "192.0.2.14:81", "connection refused"});
    board.AddFailure({kEarlier, F::kPing, kHostile, "192.0.2.12", "<b>time exceeded</b>"});

    const StatusSnapshot snapshot = board.Snapshot();
    page = RenderStatusPage({"reachmeter", "1.2.3", &config, &snapshot, kNow});
  }
};

std::unique_ptr<HtmlNode> Parse(const std::string& page) {
  auto doc = ParseHtmlStrict(page);
  EXPECT_TRUE(doc.has_value()) << doc.error().message;
  return doc ? std::move(*doc) : std::make_unique<HtmlNode>();
}

TEST(StatusPage, EveryValueInItsCell) {
  Scene scene;
  auto doc = Parse(scene.page);
  using Rows = std::vector<std::vector<std::string>>;
  const std::string never = "never";
  struct Case {
    const char* table;
    std::vector<std::string> header;
    Rows rows;
  };
  const Case cases[] = {
      {"ping-table",
       {"Target", "Host", "Address", "Status", "Loss", "RTT best", "RTT mean", "RTT worst",
        "Last probed", "Reason"},
       {{"up-ping", "host-a", "192.0.2.10", "up", "0.0%", "1.000 ms", "2.000 ms", "3.500 ms",
         kEarlierText, ""},
        {"down-ping", "host-b", "192.0.2.11", "!! DOWN", "100.0%", "-", "-", "-", kEarlierText,
         "no answer"},
        {"nowhere", "nowhere.invalid", "did not resolve", "!! UNRESOLVED", "-", "-", "-", "-",
         kEarlierText, "lookup nowhere.invalid: Domain name not found"},
        {kHostile, "h&o\"st", "192.0.2.12", "up", "0.0%", "1.000 ms", "1.000 ms", "1.000 ms",
         kEarlierText, ""},
        {"never", "host-n", "-", "pending", "-", "-", "-", "-", never, ""}}},
      {"tcp-table",
       {"Target", "Host", "Address", "Port", "Status", "Loss", "Connection time", "Last probed",
        "Reason"},
       {{"web", "host-c", "192.0.2.13", "443", "up", "0.0%", "4.250 ms", kEarlierText, ""},
        {"closed", "host-d", "192.0.2.14", "81", "!! DOWN", "100.0%", "-", kEarlierText,
         "connection refused"}}},
      {"http_get-table",
       {"Target", "URL", "Status", "HTTP status", "Time", "Last probed", "Reason"},
       {{"site", "http://user:xxxxx@example.test/x", "up", "200", "12.000 ms", kEarlierText, ""},
        {"broken", "http://broken.test/", "!! DOWN", "503", "7.000 ms", kEarlierText,
         "HTTP status 503"}}},
      {"mtr-table",
       {"Target", "Host", "Address", "Status", "Hops", "Loss", "RTT best", "RTT mean", "RTT worst",
        "Last probed", "Reason"},
       {{"path", "host-e", "192.0.2.20", "up", "3", "10.0%", "2.900 ms", "3.000 ms", "3.200 ms",
         kEarlierText, ""},
        {"gone", "nowhere2.invalid", "did not resolve", "!! UNRESOLVED", "-", "-", "-", "-", "-",
         kEarlierText, ""}}},
      {"failures-table",
       {"When", "Family", "Target", "Address", "Reason"},
       {{kEarlierText, "ping", kHostile, "192.0.2.12", "<b>time exceeded</b>"},
        {"2026-12-17 00:59:54Z (6s ago)", "tcp", "closed", "192.0.2.14:81", "connection refused"}}},
  };
  for (const auto& c : cases) {
    const HtmlNode* table = doc->ById(c.table);
    ASSERT_NE(table, nullptr) << c.table;
    EXPECT_THAT(table->HeaderCells(), ElementsAreArray(c.header)) << c.table;
    EXPECT_EQ(table->BodyRows(), c.rows) << c.table;
  }

  // The trace's hop table, mtr's columns, the silent hop without times.
  auto tables = doc->All("table");
  const HtmlNode* hops = nullptr;
  for (const HtmlNode* t : tables) {
    if (t->Attr("class") == "hops") hops = t;
  }
  ASSERT_NE(hops, nullptr);
  EXPECT_EQ(hops->All("caption").at(0)->Text(), "Trace of path to 192.0.2.20");
  EXPECT_THAT(hops->HeaderCells(),
              ElementsAre("TTL", "Host", "Loss%", "Snt", "Last", "Avg", "Best", "Wrst", "StDev"));
  EXPECT_EQ(hops->BodyRows(),
            (Rows{{"1", "10.0.0.1", "0.0%", "10", "1.0", "1.0", "0.9", "1.2", "0.1"},
                  {"2", "???", "100.0%", "10", "-", "-", "-", "-", "-"},
                  {"3", "192.0.2.20", "10.0%", "10", "3.0", "3.0", "2.9", "3.2", "0.1"}}));
}

TEST(StatusPage, FailingRowsStandOutAndNothingRuns) {
  Scene scene;
  auto doc = Parse(scene.page);
  std::map<std::string, std::string> class_of;  // first cell -> row class
  for (const HtmlNode* tr : doc->All("tr")) {
    auto cells = tr->All("td");
    if (!cells.empty() && tr->Attr("class") != "" && !class_of.contains(cells[0]->Text())) {
      class_of[cells[0]->Text()] = tr->Attr("class");
    }
  }
  EXPECT_EQ(class_of["up-ping"], "up");
  EXPECT_EQ(class_of["down-ping"], "down");
  EXPECT_EQ(class_of["nowhere"], "unresolved");
  EXPECT_EQ(class_of["closed"], "down");
  EXPECT_EQ(class_of["broken"], "down");
  EXPECT_EQ(class_of["gone"], "unresolved");
  EXPECT_EQ(class_of["2"], "silent");

  // No script, no handler attribute, nothing that fetches; the hostile name
  // and the password never appear as they are.
  EXPECT_TRUE(doc->All("script").empty());
  for (const char* tag : {"img", "link", "iframe", "object", "embed"}) {
    EXPECT_TRUE(doc->All(tag).empty()) << tag;
  }
  for (const HtmlNode* a : doc->All("a")) EXPECT_EQ(a->Attr("href"), "/");
  EXPECT_THAT(scene.page, Not(HasSubstr("<script")));
  EXPECT_THAT(scene.page, Not(HasSubstr("secret")));
  EXPECT_THAT(scene.page, Not(HasSubstr("url(")));
  EXPECT_THAT(scene.page, HasSubstr("&lt;script&gt;alert(&#39;x &amp; &quot;y&quot;&#39;)"));
}

TEST(StatusPage, ChartsForContinuousRowsOnly) {
  Scene scene;
  auto doc = Parse(scene.page);
  ASSERT_NE(doc->ById("charts"), nullptr);
  auto svgs = doc->All("svg");
  ASSERT_EQ(svgs.size(), 1u);
  EXPECT_EQ(svgs[0]->All("title").at(0)->Text(), "up-ping 192.0.2.10");
  // Two answered rounds as one line, the lost one as a bar.
  ASSERT_EQ(svgs[0]->All("polyline").size(), 1u);
  EXPECT_EQ(svgs[0]->All("polyline")[0]->Attr("points"), "80.7,20.7 222.3,2.0");
  int lost = 0;
  for (const HtmlNode* r : svgs[0]->All("rect")) lost += r->Attr("class") == "lost";
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(doc->All("figcaption").at(0)->Text(),
            "ping: up-ping 192.0.2.10 \u2014 3 rounds over 15 s, 1 lost, highest 3.000 ms");
}

TEST(StatusPage, WithoutConfigurationSaysSo) {
  const std::string page = RenderStatusPage({"reachmeter", "1.2.3", nullptr, nullptr, kNow});
  auto doc = Parse(page);
  EXPECT_THAT(doc->Text(), HasSubstr("No probe configuration has loaded."));
  EXPECT_TRUE(doc->All("table").empty());
}

TEST(StatusPage, AnswerForbidsScripts) {
  int renders = 0;
  Handler handler = StatusPageHandler([&] {
    ++renders;
    return std::string("<!DOCTYPE html>");
  });
  ResponseWriter w;
  HttpRequest req{http::verb::get, "/status", 11};
  handler(w, req);
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(w.status(), 200);
  auto header = [&](const char* name) {
    auto it = w.header().find(name);
    return it == w.header().end() ? std::string() : std::string(it->value());
  };
  EXPECT_EQ(header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
  const std::string csp = header("Content-Security-Policy");
  EXPECT_THAT(csp, HasSubstr("default-src 'none'"));
  EXPECT_THAT(csp, HasSubstr("style-src 'unsafe-inline'"));
  EXPECT_THAT(csp, Not(HasSubstr("script-src")));
  EXPECT_EQ(w.body(), "<!DOCTYPE html>");
}

TEST(StatusBoard, BoundedAndLatestPerAddress) {
  StatusBoard board;
  using F = StatusFamily;
  const auto at = std::chrono::system_clock::time_point{} + 1h;
  board.Set(F::kPing, UnresolvedStatusRow("a", "h", "Domain name not found", at));
  board.Set(F::kPing,
            StatusRow{.name = "a", .host = "h", .address = "192.0.2.1", .up = true, .when = at});
  board.Set(F::kPing, StatusRow{.name = "a", .host = "h", .address = "192.0.2.2", .when = at});
  board.Set(F::kPing, StatusRow{.name = "a", .host = "h", .address = "192.0.2.1", .when = at + 1s});
  auto snap = board.Snapshot();
  const auto& rows = snap.rows[static_cast<size_t>(F::kPing)].at({"a", "h"});
  ASSERT_EQ(rows.size(), 2u);  // the resolved addresses replaced the unresolved row
  EXPECT_EQ(rows.at("192.0.2.1").when, at + 1s);
  EXPECT_FALSE(rows.at("192.0.2.1").up);

  // Unresolved again: the addresses go.
  board.Set(F::kPing, UnresolvedStatusRow("a", "h", "Domain name not found", at + 2s));
  snap = board.Snapshot();
  EXPECT_EQ(snap.rows[static_cast<size_t>(F::kPing)].at({"a", "h"}).size(), 1u);

  // Failures: a ring, newest first.
  for (int i = 0; i < 70; ++i) {
    board.AddFailure({at + std::chrono::seconds(i), F::kTcp, "t", "a", std::to_string(i)});
  }
  snap = board.Snapshot();
  ASSERT_EQ(snap.failures.size(), StatusBoard::kMaxFailures);
  EXPECT_EQ(snap.failures.front().reason, "69");
  EXPECT_EQ(snap.failures.back().reason, "20");

  // Rows: the oldest target goes when a family is full.
  StatusBoard big;
  for (size_t i = 0; i <= StatusBoard::kMaxRowsPerFamily; ++i) {
    big.Set(F::kTcp, StatusRow{.name = std::to_string(i),
                               .host = "h",
                               .address = "x",
                               .when = at + std::chrono::seconds(i)});
  }
  snap = big.Snapshot();
  const auto& tcp = snap.rows[static_cast<size_t>(F::kTcp)];
  EXPECT_EQ(tcp.size(), StatusBoard::kMaxRowsPerFamily);
  EXPECT_FALSE(tcp.contains({"0", "h"}));
  EXPECT_TRUE(tcp.contains({std::to_string(StatusBoard::kMaxRowsPerFamily), "h"}));

  // A target probed again is young again: the next oldest goes instead.
  const auto later = at + std::chrono::seconds(StatusBoard::kMaxRowsPerFamily + 1);
  big.Set(F::kTcp, StatusRow{.name = "1", .host = "h", .address = "x", .when = later});
  big.Set(F::kTcp, StatusRow{.name = "new", .host = "h", .address = "x", .when = later});
  snap = big.Snapshot();
  const auto& again = snap.rows[static_cast<size_t>(F::kTcp)];
  EXPECT_EQ(again.size(), StatusBoard::kMaxRowsPerFamily);
  EXPECT_TRUE(again.contains({"1", "h"}));
  EXPECT_FALSE(again.contains({"2", "h"}));
  EXPECT_TRUE(again.contains({"new", "h"}));
}

}  // namespace
}  // namespace reachmeter
