/*
 * Runs real HTTP servers on loopback ports and talks to them as a client, through a helper or
 * through raw sockets where the exact bytes and the life of a connection matter. The tests cover
 * stopping, deferred answers, handlers moved off the I/O threads, connection limits, timeouts and
 * oversized requests. Most use a fixture that serves from a background task, since ListenAndServe
 * blocks until Shutdown is called. Where order matters, promises and polling hold the test until
 * the server has reached the wanted state.
 */
#include "server/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"
#include "support/wait.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;
using testing::ConnectLoopback;
using testing::FreeLoopbackPort;
using testing::HttpGet;
using testing::LoopbackURL;
using testing::ReadHead;
using testing::ReadStatusLine;
using testing::SendAll;
using testing::WaitFor;

// Serves `handler` on a free loopback port in a background thread.
struct Running {
  // Returns only once the server answers on "/", so the test's handler has already been called
  // with that path and must not block on it. The task starts in the last initializer, when port
  // and server already exist.
  explicit Running(Handler handler, HttpServerOptions options = {})
      : port(FreeLoopbackPort()),
        server("127.0.0.1:" + std::to_string(port), std::move(handler), std::move(options)),
        serve(std::async(std::launch::async, [this] { return server.ListenAndServe(); })) {
    EXPECT_TRUE(testing::WaitForHttp(LoopbackURL(port, "/"), 10s));
  }
  // A test that ended early (a failed assertion) has not stopped the server;
  // the serving task would otherwise never end. Harmless after a Shutdown.
  ~Running() { (void)server.Shutdown(std::chrono::steady_clock::now() + 5s); }
  // The order of these members matters. The server needs the port and the task needs the server.
  // On destruction the future goes first and waits for its task, which is why the destructor calls
  // Shutdown before that.
  int port;
  HttpServer server;
  std::future<Status> serve;
};

// Sets no status, which makes the answer a 200.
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
  // Status 0 means that no HTTP answer came, as the listener is gone.
  EXPECT_EQ(HttpGet(LoopbackURL(r.port, "/")).status, 0);
}

// A handler may answer later, from another thread, holding no thread of the
// server meanwhile; an answer it drops is a 500, and a second one is ignored.
TEST(HttpServer, DeferredAnswersComeFromAnyThreadOnce) {
  // Declared before the server so that they outlive it, since its handler uses both.
  std::vector<std::thread> later;
  std::mutex mu;
  Running r([&](ResponseWriter& w, const HttpRequest& req) {
    if (req.target() == "/now") return w.Write("now");
    auto done = w.Defer();
    // After Defer, what is written to the original writer is not sent; only the writer given to
    // done counts.
    w.Write("ignored");
    std::lock_guard lock(mu);
    // Copies the target because the request may be gone when the thread runs. Copying done keeps
    // the answer pending after the handler has returned.
    later.emplace_back([done, target = std::string(req.target())] {
      // Ends without calling done. Once its last copy is destroyed the server answers 500 itself,
      // so the client is not left waiting.
      if (target == "/dropped") return;
      ResponseWriter out;
      out.WriteHeader(202);
      out.Write("later " + target);
      done(out);
      done(ResponseWriter());  // too late: answered already
    });
  });
  struct Case {
    std::string target;
    long status;
    std::string body;
  } cases[] = {
      {"/now", 200, "now"},
      {"/a", 202, "later /a"},
      {"/dropped", 500, "Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    const auto got = HttpGet(LoopbackURL(r.port, c.target));
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(got.body, c.body) << c.target;
  }
  // The connection serves on after a deferred answer.
  const int fd = ConnectLoopback(r.port);
  // Sends two requests at once on one connection. The first is answered from another thread and
  // the second immediately, yet the answers must come back in the order of the requests.
  ASSERT_TRUE(
      SendAll(fd, "GET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string all;
  char buf[512];
  // "now" appears only in the second body, so finding it means both answers have arrived. An end
  // of stream or an error also leaves the loop, and the checks below then fail.
  while (all.find("now") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t first = all.find("HTTP/1.1 202 Accepted");
  const size_t second = all.find("HTTP/1.1 200 OK");
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_NE(second, std::string::npos) << all;
  EXPECT_LT(first, second) << all;
  EXPECT_NE(all.find("later /b"), std::string::npos) << all;
  // The handler adds to this list under the same lock. The threads never take it themselves, so
  // joining them while holding it cannot deadlock.
  std::lock_guard lock(mu);
  for (auto& t : later) t.join();
}

TEST(HttpServer, ShutdownWaitsForActiveRequestUntilDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  Running r([&](ResponseWriter& w, const HttpRequest& req) {
    // The exchange lets only one request block. A promise can be set just once, so a second pass
    // through here would throw.
    if (req.target() == "/slow" && first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    w.Write("done");
  });
  auto slow = std::async(std::launch::async, [&] { return HttpGet(LoopbackURL(r.port, "/slow")); });
  // Shutdown must find the request already inside the handler; otherwise it could finish within
  // its 50 ms.
  entered.get_future().wait();

  // The handler cannot finish before release is set further down, so this deadline is sure to
  // pass. Timing out does not end the stop: a later Shutdown can wait again and succeed.
  auto st = r.server.Shutdown(std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, kShutdownTimedOut);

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
  // Uses a raw socket so that the connection stays open after the answer.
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
  // Reads the complete answer, through to the body after the blank line, so that nothing but the
  // end of the stream is left for the last read.
  while (got.find("\r\n\r\nok") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // The connection now idles in keep-alive; the stop must not wait for it.
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 10s).has_value());
  // A result of 0 is the end of the stream: the server closed its side.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
}

TEST(HttpServer, ListenErrorNamesTheAddress) {
  Running r(Ok());
  // The first server still holds the port, so binding it again must fail.
  HttpServer second("127.0.0.1:" + std::to_string(r.port), Ok());
  auto st = second.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "listening on 127.0.0.1:" + std::to_string(r.port) +
                                    ": binding: address already in use");
  r.server.Shutdown(std::chrono::steady_clock::now() + 5s);

  // 99999 is numeric but above the largest port. In "::1:9118" the port cannot be told from
  // another group of the address, hence the demand for brackets.
  const std::pair<const char*, const char*> bad_addresses[] = {
      {"127.0.0.1:99999", "the port is not a number from 0 to 65535"},
      {"127.0.0.1:x", "the port is not a number from 0 to 65535"},
      {"127.0.0.1", "no port given"},
      {"::1:9118", "an IPv6 host goes in brackets"},
  };
  for (const auto& [addr, why] : bad_addresses) {
    HttpServer bad(addr, Ok());
    auto err = bad.ListenAndServe();
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message, std::string("listening on ") + addr + ": " + why);
  }
}

TEST(HttpServer, ServesIPv6LoopbackInBrackets) {
  const int port = FreeLoopbackPort();
  HttpServer server("[::1]:" + std::to_string(port), Ok());
  auto serve = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  const std::string url = "http://[::1]:" + std::to_string(port) + "/";
  if (!testing::WaitForHttp(url, 5s)) {
    // Makes the task end in either case, so that get() cannot hang. If listening failed, its error
    // becomes the reason for the skip.
    server.Shutdown(std::chrono::steady_clock::now() + 1s);
    auto st = serve.get();
    GTEST_SKIP() << "no IPv6 loopback here: " << (st ? "" : st.error().message);
  }
  EXPECT_EQ(HttpGet(url).body, "ok");
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

// Waits until `pred` holds, for at most 10 s.
template <typename Pred>
bool Eventually(Pred pred) {
  return WaitFor(10s, 10ms, pred);
}

// Bytes sent to loopback `port` that the server has not read yet: those its
// connections hold unread, and those not yet acknowledged to the clients
// (from /proc/net/tcp; -1 when it cannot be read).
long UnreadByServer(int port) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return -1;
  const std::string server = fmt::format("0100007F:{:04X}", port);
  long unread = 0;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (state != "01") continue;  // established connections only
    // Queues are "tx:rx" in hex.
    const size_t colon = queues.find(':');
    // Both ends of a loopback connection have a row of their own. The server's row gives the bytes
    // received but not read, the client's row the bytes sent but not acknowledged. A queue field
    // of "00000000:00000010" therefore adds 16 in the first case and 0 in the second.
    if (local_address == server) {
      unread += std::stol(queues.substr(colon + 1), nullptr, 16);
    } else if (remote_address == server) {
      unread += std::stol(queues.substr(0, colon), nullptr, 16);
    }
  }
  return unread;
}

// True when the peer has closed `fd` (reads end), false while it stays open.
bool ClosedByPeer(int fd) {
  char c;
  // Waits for data or the end of the stream. A received byte is consumed and counts as open, and
  // so does an error, because recv returns 0 only for an orderly close.
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST(HttpServer, BlockingHandlersRunOffTheIoThreads) {
  std::promise<void> release;
  // A shared future, because many handlers wait on it. Those that start after the release pass
  // straight through.
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  HttpServerOptions options;
  // Decides per request: "/slow" goes to the handler threads, while other targets stay on the I/O
  // threads.
  options.offload = [](const HttpRequest& req) { return req.target() == "/slow"; };
  Running r(
      [&](ResponseWriter& w, const HttpRequest& req) {
        if (req.target() == "/slow") {
          ++entered;
          released.wait();
        }
        w.Write("done");
      },
      options);
  // More blocked requests than there are I/O threads, and more than there
  // are handler threads.
  std::vector<std::future<testing::HttpResponse>> slow;
  for (int i = 0; i < kHandlerThreads + kIoThreads; ++i) {
    slow.push_back(
        std::async(std::launch::async, [&] { return HttpGet(LoopbackURL(r.port, "/slow")); }));
  }
  // Stops at exactly kHandlerThreads: the remaining kIoThreads requests wait for a free handler
  // thread. If they ran on the I/O threads instead, those would all be blocked and the fast
  // requests below would hang.
  ASSERT_TRUE(Eventually([&] { return entered == kHandlerThreads; }));
  // Meanwhile the server accepts, reads and answers everything else.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(HttpGet(LoopbackURL(r.port, "/fast")).body, "done");
  // Has to come before the results are collected, since no slow request can finish without it.
  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

TEST(HttpServer, ShutdownLetsARequestInFlightFinishWithinTheDeadline) {
  std::promise<void> entered;
  HttpServerOptions options;
  options.offload = [](const HttpRequest&) { return true; };
  std::atomic<bool> first{true};
  Running r(
      [&](ResponseWriter& w, const HttpRequest& req) {
        if (req.target() == "/scrape" && first.exchange(false)) {
          entered.set_value();
          // Long enough for Shutdown to begin while the handler runs, and well within its deadline
          // of one second.
          std::this_thread::sleep_for(200ms);
        }
        w.Write("scraped");
      },
      options);
  // An idle keep-alive connection and a half-sent request do not hold the stop.
  int idle = ConnectLoopback(r.port);
  int half = ConnectLoopback(r.port);
  // Stops in the middle of a header, so the server holds an incomplete request on this connection.
  ASSERT_TRUE(SendAll(half, "GET / HTTP/1.1\r\nHost"));
  auto scrape =
      std::async(std::launch::async, [&] { return HttpGet(LoopbackURL(r.port, "/scrape")); });
  entered.get_future().wait();
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 1s).has_value());
  auto answer = scrape.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "scraped");
  // Neither connection was ever answered, so the end of the stream is the first thing to read on
  // both.
  EXPECT_TRUE(ClosedByPeer(idle));
  EXPECT_TRUE(ClosedByPeer(half));
  ::close(idle);
  ::close(half);
}

TEST(HttpServer, MakesRoomByClosingTheConnectionThatWaitedLongest) {
  HttpServerOptions options;
  options.limits.max_connections = 4;
  Running r(Ok(), options);
  std::vector<int> fds;
  for (size_t i = 0; i < 6; ++i) {
    fds.push_back(ConnectLoopback(r.port));
    ASSERT_GE(fds.back(), 0);
    // One at a time, so that "oldest" is well defined: past four, the
    // connection that waited longest goes before the newcomer is taken in.
    if (i >= 4) {
      // With a limit of four, the fifth connection (i = 4) pushes out fds[0] and the sixth pushes
      // out fds[1]. That leaves fds[2] to fds[5] open.
      ASSERT_TRUE(ClosedByPeer(fds[i - 4])) << i;
    }
    // Grows 1, 2, 3, 4 and then stays at 4. The loop waits for the count because connect can
    // return before the server has taken the connection in.
    const size_t open = std::min<size_t>(i + 1, 4);
    ASSERT_TRUE(Eventually([&] { return r.server.OpenConnections() == open; })) << i;
  }
  // The newest connection must be usable, not merely accepted. Being answered makes it the most
  // recently active, so fds[2] remains the one that has waited longest.
  ASSERT_TRUE(SendAll(fds[5], "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReadStatusLine(fds[5]), "HTTP/1.1 200 OK");
  // Connections reading a request make room too, the one that has waited
  // longest first: half-sent requests cannot keep a complete one out.
  for (size_t i = 2; i < 6; ++i) ASSERT_TRUE(SendAll(fds[i], "GET / HTTP/1.1\r\n"));
  // Waits until the server has read the partial requests, so that all four connections are in the
  // middle of a request when the next client arrives.
  ASSERT_TRUE(Eventually([&] { return UnreadByServer(r.port) == 0; }));
  // This needs a fifth connection, so the server has to close fds[2] to take it in.
  EXPECT_EQ(HttpGet(LoopbackURL(r.port, "/")).status, 200);
  EXPECT_TRUE(ClosedByPeer(fds[2]));
  EXPECT_LE(r.server.OpenConnections(), 4u);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

TEST(HttpServer, CutsOffSlowSendersAndIdleConnections) {
  HttpServerOptions options;
  options.limits.header_timeout = 300ms;
  options.limits.idle_timeout = 300ms;
  Running r(Ok(), options);

  struct Case {
    std::string name;
    std::string sent;  // then silence
  };
  for (const Case& c :
       {Case{"nothing sent", ""}, Case{"half a header", "GET / HTTP/1.1\r\nHo"},
        Case{"half a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01"},
        Case{"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}}) {
    int fd = ConnectLoopback(r.port);
    ASSERT_TRUE(SendAll(fd, c.sent));
    if (c.name == "idle after an answer") {
      // Reads the start of the answer first, to make sure that the silence that follows comes
      // after a served request.
      EXPECT_EQ(ReadStatusLine(fd), "HTTP/1.1 200 OK");
    }
    std::string rest;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) rest.append(buf, static_cast<size_t>(n));
    // The loop ends on 0 when the server closes and on a negative result when reading fails, so
    // only 0 passes.
    EXPECT_EQ(n, 0) << c.name << ": the server did not close the connection";
    ::close(fd);
  }
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

struct BodyCase {
  std::string name;
  std::string head;
  std::string body;  // sent after the head (after 100 Continue, when asked)
  std::string want;  // status line of the final answer
  // Whether the client waits for "100 Continue" before sending the body. It is false for the body
  // declared too large, although that request asks for it, because the server refuses at once with
  // 413.
  bool expect_continue;
};

TEST(HttpServer, RequestBodiesAreReadAndDroppedUpToTheLimit) {
  HttpServerOptions options;
  options.limits.max_body_bytes = 1024;
  // Atomic because the handler writes it on a server thread while the test reads it here.
  std::atomic<size_t> seen_body{1};
  Running r(
      [&](ResponseWriter& w, const HttpRequest& req) {
        seen_body = req.body().size();
        w.Write("ok");
      },
      options);
  // The limit is 1024 bytes: a declared 1025 is one too many, and the chunk size 800 is hex for
  // 2048. The oversized header reaches kMaxHeaderBytes with its value alone, so the request line
  // and field name take it over.
  const std::vector<BodyCase> cases = {
      {"small body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "hello",
       "HTTP/1.1 200 OK", false},
      {"small body after 100-continue",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "hello",
       "HTTP/1.1 200 OK", true},
      {"small chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"declared too large",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\nExpect: 100-continue\r\n\r\n", "",
       "HTTP/1.1 413 Payload Too Large", false},
      {"chunked too large", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "800\r\n" + std::string(2048, 'x') + "\r\n", "HTTP/1.1 413 Payload Too Large", false},
      {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'x') + "\r\n\r\n",
       "", "HTTP/1.1 431 Request Header Fields Too Large", false},
      {"not HTTP", "HELLO\r\n\r\n", "", "HTTP/1.1 400 Bad Request", false},
  };
  for (const auto& c : cases) {
    int fd = ConnectLoopback(r.port);
    ASSERT_TRUE(SendAll(fd, c.head)) << c.name;
    if (c.expect_continue) {
      EXPECT_EQ(ReadHead(fd), "HTTP/1.1 100 Continue\r\n\r\n") << c.name;
    }
    // The result is ignored because the server may have refused the request and closed the
    // connection already.
    SendAll(fd, c.body);
    EXPECT_EQ(ReadStatusLine(fd), c.want) << c.name;
    if (c.want.ends_with("200 OK")) {
      // The body was accepted, but the handler must see an empty one: it is read off the
      // connection and dropped.
      EXPECT_EQ(seen_body.load(), 0u) << c.name << ": the body reached the handler";
      // The connection stays usable after a body was dropped.
      char buf[2];
      // Takes the two-byte body "ok" off the connection, so that the next read starts at the next
      // answer.
      EXPECT_EQ(::recv(fd, buf, 2, 0), 2);
      ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(ReadStatusLine(fd), "HTTP/1.1 200 OK") << c.name;
    }
    ::close(fd);
  }
  // The refused requests must not have harmed the server for new clients.
  EXPECT_EQ(HttpGet(LoopbackURL(r.port, "/")).status, 200);
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

TEST(HttpServer, ConfiguredHeadersGoOnEveryAnswer) {
  HttpServerOptions options;
  options.headers = {{"X-Frame-Options", "deny"}};
  Running r(
      [](ResponseWriter& w, const HttpRequest& req) {
        // Checks an error answer as well, since the header comes from the server's options and not
        // from the handler.
        if (req.target() == "/missing") return PlainError(w, "404 page not found", 404);
        w.Write("ok");
      },
      options);
  for (const char* path : {"/", "/missing"}) {
    EXPECT_EQ(HttpGet(LoopbackURL(r.port, path)).Header("x-frame-options"), "deny") << path;
  }
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

TEST(HttpServer, ShutdownBeforeServingReturnsServerClosed) {
  HttpServer server("127.0.0.1:" + std::to_string(FreeLoopbackPort()), Ok());
  // Nothing is running yet, so this succeeds at once, and the server remembers the stop.
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s).has_value());
  // Can be called without a background task because it returns immediately instead of serving.
  auto st = server.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, kServerClosed);
}

}  // namespace
}  // namespace reachmeter
