#include "probe/http_get.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "probe/http_proxy.h"
#include "probe/probe_engine.h"
#include "probe/redacted_url.h"
#include "support/canned_http_server.h"
#include "support/probe_runs.h"
#include "support/scoped_env.h"

namespace reachmeter {
namespace {

using ::testing::HasSubstr;
using testing::CannedHttpServer;
using testing::NoProxyEnv;
using testing::ScopedEnv;
using testing::HttpGetAndWait;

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
  CannedHttpServer server;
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
       "GET " + server.Url("/redirect/1") + ": redirected more than 9 times"},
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
      EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.url;
    }
  }
  ASSERT_TRUE(HttpGetAndWait(server.Url("/ok")).has_value());
  EXPECT_NE(server.LastRequest().find("Accept-Encoding: gzip\r\n"), std::string::npos);
}

TEST(HttpGetTest, UsesTheProxyOnlyForNonLoopbackHosts) {
  CannedHttpServer proxy;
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
  CannedHttpServer server;
  // A proxy address where nothing listens: using it would fail the request.
  ScopedEnv env({{"HTTP_PROXY", "http://127.0.0.1:1"}});
  auto r = HttpGetAndWait(server.Url("/ok"));
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

TEST(HttpGetTest, AtMostEightGetsToOneServerAtOnce) {
  auto env = NoProxyEnv();
  CannedHttpServer server;
  auto engine = testing::EngineHere();
  static constexpr size_t kGets = 20;
  const auto statuses = testing::RunOn<std::vector<long>>(*engine, 
      [&](EchoTransport&, std::function<void(std::vector<long>)> done) {
        auto got = std::make_shared<std::vector<long>>();
        for (size_t i = 0; i < kGets; ++i) {
          engine->Http().Get(server.Url("/hold"), {}, [got, done](Result<HttpAnswer> r, Duration) {
            got->push_back(r ? r->status : 0);
            if (got->size() == kGets) done(*got);
          });
        }
      });
  EXPECT_EQ(statuses, std::vector<long>(kGets, 200));
  EXPECT_LE(server.PeakHeld(), static_cast<int>(HttpClient::kMaxPerHost));
  EXPECT_GT(server.PeakHeld(), 1);  // side by side, all the same
}

}  // namespace
}  // namespace reachmeter
