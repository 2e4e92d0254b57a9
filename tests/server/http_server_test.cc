#include "server/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;
using testing::FreeLoopbackPort;
using testing::HttpGet;
using testing::LoopbackURL;

// Serves `handler` on a free loopback port in a background thread.
struct Running {
  explicit Running(Handler handler)
      : port(FreeLoopbackPort()),
        server("127.0.0.1:" + std::to_string(port), std::move(handler)),
        serve(std::async(std::launch::async, [this] { return server.ListenAndServe(); })) {
    EXPECT_TRUE(testing::WaitForHttp(LoopbackURL(port, "/"), 10s));
  }
  int port;
  HttpServer server;
  std::future<Status> serve;
};

Handler Ok() {
  return [](ResponseWriter& w, const HttpRequest&) { w.Write("ok"); };
}

TEST(HttpServer, ShutdownClosesListenerAndReturnsServerClosed) {
  Running r(Ok());
  EXPECT_EQ(HttpGet(LoopbackURL(r.port, "/")).body, "ok");
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
  auto st = r.serve.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, kServerClosed);
  EXPECT_EQ(HttpGet(LoopbackURL(r.port, "/")).status, 0);
}

TEST(HttpServer, ShutdownWaitsForActiveRequestUntilDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  Running r([&](ResponseWriter& w, const HttpRequest& req) {
    if (req.target() == "/slow" && first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    w.Write("done");
  });
  auto slow = std::async(std::launch::async, [&] { return HttpGet(LoopbackURL(r.port, "/slow")); });
  entered.get_future().wait();

  auto st = r.server.Shutdown(std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "context deadline exceeded");

  // The request still completes, with its connection closed afterwards.
  release.set_value();
  auto answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "done");
  EXPECT_EQ(answer.Header("connection"), "close");
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

TEST(HttpServer, ShutdownClosesIdleKeepAliveConnections) {
  Running r(Ok());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(r.port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // The connection now idles in keep-alive; the stop must not wait for it.
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 10s).has_value());
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
}

TEST(HttpServer, ListenErrorNamesTheAddress) {
  Running r(Ok());
  HttpServer second("127.0.0.1:" + std::to_string(r.port), Ok());
  auto st = second.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "listen tcp 127.0.0.1:" + std::to_string(r.port) +
                                    ": bind: address already in use");
  r.server.Shutdown(std::chrono::steady_clock::now() + 5s);

  for (const char* addr : {"127.0.0.1:99999", "127.0.0.1:x"}) {
    HttpServer bad(addr, Ok());
    auto err = bad.ListenAndServe();
    ASSERT_FALSE(err.has_value());
    EXPECT_NE(err.error().message.find("invalid port"), std::string::npos) << addr;
  }
}

TEST(HttpServer, ServesIPv6LoopbackInBrackets) {
  const int port = FreeLoopbackPort();
  HttpServer server("[::1]:" + std::to_string(port), Ok());
  auto serve = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  const std::string url = "http://[::1]:" + std::to_string(port) + "/";
  if (!testing::WaitForHttp(url, 5s)) {
    server.Shutdown(std::chrono::steady_clock::now() + 1s);
    auto st = serve.get();
    GTEST_SKIP() << "no IPv6 loopback here: " << (st ? "" : st.error().message);
  }
  EXPECT_EQ(HttpGet(url).body, "ok");
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

TEST(HttpServer, ShutdownBeforeServingReturnsServerClosed) {
  HttpServer server("127.0.0.1:" + std::to_string(FreeLoopbackPort()), Ok());
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s).has_value());
  auto st = server.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, kServerClosed);
}

}  // namespace
}  // namespace reachmeter
