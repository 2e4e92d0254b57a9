/*
 * Exercises the HTTP handlers without a socket: each test builds a request, passes it to a page,
 * the metrics handler or the router, and inspects the ResponseWriter afterwards. The router tests
 * show how the pieces join: middleware runs first, in a chain that can end the request with an
 * error, and only then does a route answer. Other tests check the metrics path rules and the exact
 * bytes of the icon and the health JSON.
 */
#include <cstdint>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/favicon.h"
#include "server/health.h"
#include "server/landing_page.h"
#include "server/request.h"
#include "server/router.h"
#include "server/server.h"

namespace reachmeter {
namespace {

using ::testing::HasSubstr;

HttpRequest Get(const std::string& target, http::verb method = http::verb::get) {
  HttpRequest req{method, target, 11};
  return req;
}

// A missing field gives an empty string, so callers cannot tell it from a field that is present
// but empty.
std::string Header(const ResponseWriter& w, http::field f) {
  auto it = w.header().find(f);
  return it == w.header().end() ? std::string() : std::string(it->value());
}

TEST(LandingPage, RendersOnceWithLinksAndVersion) {
  auto page = NewLandingPage("", "reachmeter",
                             {{"/probe/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.2.3");
  ASSERT_TRUE(page.has_value());
  ResponseWriter w;
  // The query must not matter: "/?x=1" still names the root page.
  page->ServeHTTP(w, Get("/?x=1"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(Header(w, http::field::content_type), "text/html; charset=UTF-8");
  const std::string& body = w.body();
  EXPECT_TRUE(body.starts_with("<!DOCTYPE html>"));
  for (const char* part :
       {"<meta charset=\"UTF-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
        "<link rel=\"icon\" href=\"/favicon.ico\" type=\"image/x-icon\">",
        "<title>reachmeter</title>", "<h1>reachmeter</h1>",
        "<li><a href=\"/probe/metrics\">Metrics</a></li>",
        "<li><a href=\"/healthz\">Health Check</a></li>",
        "<p class=\"version\">Version: 1.2.3</p>", "linear-gradient(45deg", "@media (max-width: 768px)"}) {
    EXPECT_THAT(body, HasSubstr(part));
  }
  EXPECT_THAT(body, HasSubstr(std::string("<style>") + kLandingPageCSS + "</style>"));
}

TEST(LandingPage, ValuesGoInVerbatim) {
  auto page = NewLandingPage("b{}", "<i>x</i>", {{"/a?b=1&c=2", "A & B"}}, "v<1>");
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(page->page(), HasSubstr("<style>b{}</style>"));
  EXPECT_THAT(page->page(), HasSubstr("<h1><i>x</i></h1>"));
  EXPECT_THAT(page->page(), HasSubstr("<a href=\"/a?b=1&c=2\">A & B</a>"));
  EXPECT_THAT(page->page(), HasSubstr("Version: v<1>"));
}

TEST(LandingPage, OtherPathsAreNotFound) {
  auto page = NewLandingPage("", "n", {}, "v");
  // None of these is the root: a named file, a doubled slash, and a path whose percent-escape has
  // no valid hex digits.
  for (const char* target : {"/index.html", "//", "/%zz"}) {
    ResponseWriter w;
    page->ServeHTTP(w, Get(target));
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(Header(w, http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header()["X-Content-Type-Options"], "nosniff");
  }
}

// Copies the bytes because offsets such as 18 and 22 are not aligned for a 32-bit load. The value
// is read in host order, which matches the little-endian ICO format on a little-endian machine.
// The caller must make sure that four bytes exist at the offset.
uint32_t U32(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
uint16_t U16(const std::string& s, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

TEST(Favicon, OneIcoImage32By32At32Bits) {
  favicon icon;
  const std::string& b = icon.body();
  // 6 bytes of file header, 16 of directory entry, 40 of bitmap header, 32*32*4 = 4096 of colour
  // and 32*4 = 128 of mask make 4286. The test stops on a mismatch because the reads below use
  // fixed offsets.
  ASSERT_EQ(b.size(), 4286u);
  EXPECT_EQ(U16(b, 0), 0);   // reserved
  EXPECT_EQ(U16(b, 2), 1);   // icon
  EXPECT_EQ(U16(b, 4), 1);   // one image
  EXPECT_EQ(static_cast<uint8_t>(b[6]), 32);
  EXPECT_EQ(static_cast<uint8_t>(b[7]), 32);
  EXPECT_EQ(U16(b, 12), 32);  // bits per pixel
  // The image's size in bytes: everything after the 22 bytes of file header and directory entry.
  EXPECT_EQ(U32(b, 14), 4286u - 22);
  // The image's offset in the file, directly after the 6 + 16 header bytes.
  EXPECT_EQ(U32(b, 18), 22u);
  EXPECT_EQ(U32(b, 22), 40u);  // BITMAPINFOHEADER
  EXPECT_EQ(U32(b, 26), 32u);
  EXPECT_EQ(U32(b, 30), 64u);  // XOR and AND bitmaps
  // Something is drawn: opaque pixels in the middle, transparent corners.
  auto alpha = [&](size_t x, size_t row_from_bottom) {
    // Pixels start at 22 + 40 = 62, take four bytes each with alpha last, and are stored from the
    // bottom row up. For (16, 16) this reads byte 62 + 528 * 4 + 3 = 2177.
    return static_cast<uint8_t>(b[62 + (row_from_bottom * 32 + x) * 4 + 3]);
  };
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(0, 0), 0);

  ResponseWriter w;
  // A POST gets the icon too; the handler does not choose by method.
  icon.ServeHTTP(w, Get("/favicon.ico", http::verb::post));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(Header(w, http::field::content_type), "image/x-icon");
  EXPECT_EQ(w.body(), b);
}

TEST(Health, CompactJSONWithHTMLEscapes) {
  EXPECT_EQ(EncodeHealthz("ok", "reachmeter is running normally."),
            "{\"status\":\"ok\",\"message\":\"reachmeter is running normally.\"}\n");
  // Covers each kind of escape in one string: the characters special to HTML, the quote and
  // backslash, a newline, a control byte, U+2028 as its three UTF-8 bytes, and a lone 0xff that is
  // not valid UTF-8 and becomes U+FFFD. The final é is valid and stays as it is. The space before
  // it also ends the \xff escape in the source.
  EXPECT_EQ(EncodeHealthz("<&>", "a\"b\\c\n\x01\xe2\x80\xa8\xff é"),
            "{\"status\":\"\\u003c\\u0026\\u003e\",\"message\":\"a\\\"b\\\\c\\n\\u0001\\u2028\\ufffd "
            "é\"}\n");
}

TEST(RequestChain, FailWritesTheErrorAsHtml) {
  HttpRequest req = Get("/");
  ResponseWriter w;
  // The error has to be set before Fail is called, since its message becomes the body.
  Request r{req, w, Error("rate limited"), {}};
  r.Fail(429);
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(Header(w, http::field::content_type), "text/html");
  EXPECT_EQ(w.body(), "rate limited");
}

TEST(MetricsPath, Checked) {
  // The paths of built-in endpoints are refused only as exact matches: "/healthz" fails here,
  // while "/healthz/x" passes below. Queries and escapes fail even where the decoded path would be
  // acceptable, as with "/%6Detrics".
  for (const char* bad : {"", "metrics", "/", "/healthz", "/favicon.ico", "/-/reload", "/probe",
                          "/m?x=1", "/metrics?", "/%6Detrics", "/a%20b"}) {
    EXPECT_FALSE(CheckMetricsPath(bad).has_value()) << bad;
  }
  EXPECT_EQ(CheckMetricsPath("/m?x=1").error().message,
            "invalid metrics path \"/m?x=1\": it must be a plain path, without a query or "
            "percent-escapes");
  for (const char* good : {"/metrics", "/probe/metrics", "/healthz/x"}) {
    EXPECT_TRUE(CheckMetricsPath(good).has_value()) << good;
  }
}

// A collector whose samples contradict its descriptor, so gathering fails.
class BrokenCollector : public Collector {
 public:
  // The descriptor declares one label, "a", but Collect sends a sample with no label values.
  BrokenCollector() : desc_(std::make_shared<Desc>(Desc{"broken", "h", {"a"}})) {}
  void Describe(const DescSink& sink) override { sink(desc_); }
  void Collect(const MetricSink& sink) override { sink(ConstMetric{desc_, 1, {}}); }

 private:
  std::shared_ptr<const Desc> desc_;
};

TEST(MetricsHandler, GatheringErrorAnswers500) {
  auto registry = std::make_shared<MetricsRegistry>();
  // Registering must succeed, because only Describe's output is consistent; the mismatch shows up
  // when samples are collected.
  ASSERT_TRUE(registry->Register(std::make_shared<BrokenCollector>()).has_value());
  ResponseWriter w;
  HttpRequest req = Get("/metrics");
  // Offers gzip so that the empty content encoding checked below shows the error is sent
  // uncompressed.
  req.set(http::field::accept_encoding, "gzip");
  MetricsHandler(registry)(w, req);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(Header(w, http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(Header(w, http::field::content_encoding), "");
  EXPECT_THAT(w.body(), HasSubstr("broken"));
  EXPECT_TRUE(w.body().ends_with("\n"));
}

TEST(Router, ChainRunsBeforeTheRouteOfTheDecodedPath) {
  Router router;
  std::vector<std::string> seen;
  router.Use([&](Request& r) { seen.push_back("chain " + RequestPath(r.request)); });
  for (std::string path : {"/", "/healthz", "/metrics"}) {
    // Captures the path by value because the loop variable is gone by the time the route runs.
    router.Route(path, [&seen, path](ResponseWriter& w, const HttpRequest&) {
      seen.push_back("route " + path);
      w.WriteHeader(200);
    });
  }

  struct Case {
    std::string target, path, route;
  };
  // "%6d" decodes to "m", so "/%6detrics" must reach both the chain and the route as "/metrics".
  // An unknown path falls back to the "/" route, yet the chain still sees the path that was asked
  // for.
  for (const auto& c : std::vector<Case>{{"/", "/", "/"},
                                         {"/healthz", "/healthz", "/healthz"},
                                         {"/metrics?x", "/metrics", "/metrics"},
                                         {"/%6detrics", "/metrics", "/metrics"},
                                         {"/nothing", "/nothing", "/"}}) {
    // The log is shared by the cases, so entries of the previous one must go first.
    seen.clear();
    ResponseWriter w;
    router.ServeHTTP(w, Get(c.target, http::verb::head));
    EXPECT_EQ(w.status(), 200) << c.target;
    EXPECT_EQ(seen, (std::vector<std::string>{"chain " + c.path, "route " + c.route}))
        << c.target;
  }
}

TEST(Router, ARefusalEndsTheChainAndSkipsTheRoute) {
  Router router;
  int after = 0, routed = 0;
  router.Use([](Request& r) {
    r.error = Error("no");
    r.Fail(403);
  });
  router.Use([&](Request&) { ++after; });
  router.Route("/", [&](ResponseWriter&, const HttpRequest&) { ++routed; });
  ResponseWriter w;
  // "/healthz" has no route of its own and would fall back to "/", so a count of zero shows that
  // the refusal kept the route from running.
  router.ServeHTTP(w, Get("/healthz"));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "no");
  EXPECT_EQ(after, 0);
  EXPECT_EQ(routed, 0);
}

TEST(Router, WithoutARootRouteAnUnknownPathIsNotFound) {
  Router router;
  router.Route("/healthz", [](ResponseWriter& w, const HttpRequest&) { w.WriteHeader(200); });
  ResponseWriter w;
  router.ServeHTTP(w, Get("/nothing"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

}  // namespace
}  // namespace reachmeter
