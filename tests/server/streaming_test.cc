// Answers sent while they are produced: the metrics endpoint's large
// answers, read back whole in every format and coding, and what a client
// that stops reading, or a source that fails, does to the connection.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "metrics/base_metrics.h"
#include "metrics/exposition.h"
#include "server/http.h"
#include "server/server.h"
#include "support/collect_now.h"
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
using testing::SendAll;
using testing::WaitFor;

struct Running {
  explicit Running(Handler handler, HttpServerOptions options = {})
      : port(FreeLoopbackPort()),
        server("127.0.0.1:" + std::to_string(port), std::move(handler), std::move(options)),
        serve(std::async(std::launch::async, [this] { return server.ListenAndServe(); })) {
    EXPECT_TRUE(testing::WaitForHttp(LoopbackURL(port, "/"), 10s));
  }
  ~Running() { (void)server.Shutdown(std::chrono::steady_clock::now() + 5s); }
  int port;
  HttpServer server;
  std::future<Status> serve;
};

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<truncated gzip>";
}

std::string Unzstd(const std::string& in) {
  std::string out;
  ZSTD_DCtx* dc = ZSTD_createDCtx();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  char buf[65536];
  size_t rc = 1;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(dc, &output, &input);
    if (ZSTD_isError(rc)) break;
    out.append(buf, output.pos);
  }
  ZSTD_freeDCtx(dc);
  return rc == 0 ? out : "<bad zstd>";
}

class StoreCollector : public Collector {
 public:
  explicit StoreCollector(std::shared_ptr<baseMetrics> store) : store_(std::move(store)) {}
  void Describe(const DescSink& sink) override { store_->Describe(sink); }
  void Collect(const MetricSink& sink) override { store_->Collect(sink); }

 private:
  std::shared_ptr<baseMetrics> store_;
};

TEST(Streaming, LargeScrapesArriveWholeInEveryFormatAndCoding) {
  auto store = std::make_shared<baseMetrics>("ping");
  store->addMetric("rtt_seconds", "Round Trip Time in seconds", {"name", "target", "type"});
  for (int i = 0; i < 30000; ++i) {
    for (const char* type : {"best", "worst"}) {
      store->setMetricWithLabels("rtt_seconds",
                                 Labels{{"name", "t\"" + std::to_string(i)},
                                        {"target", "host|" + std::to_string(i)},
                                        {"type", type}},
                                 0.001 * i);
    }
  }
  auto registry = std::make_shared<MetricsRegistry>();
  ASSERT_TRUE(registry->Register(std::make_shared<StoreCollector>(store)).has_value());
  auto snap = testing::CollectNow(*registry);
  ASSERT_TRUE(snap.has_value());
  HttpServerOptions options;
  options.offload = [](const HttpRequest&) { return true; };
  Running r(MetricsHandler(registry), options);
  const std::string proto =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=delimited";
  for (const std::string& accept : {std::string("text/plain"), proto}) {
    auto plain = Encode(*snap, accept, "");
    ASSERT_TRUE(plain.has_value());
    ASSERT_GT(plain->body.size(), 500'000u);
    for (std::string coding : {"", "gzip", "zstd"}) {
      for (std::string method : {"GET", "HEAD"}) {
        std::vector<std::string> headers = {"Accept: " + accept};
        if (!coding.empty()) headers.push_back("Accept-Encoding: " + coding);
        auto got = HttpGet(LoopbackURL(r.port, "/metrics"), headers, method);
        ASSERT_EQ(got.status, 200) << got.error;
        EXPECT_EQ(got.Header("content-encoding"), coding);
        const std::string what = method + " " + accept + " " + coding;
        if (method == "HEAD") {
          // As a whole answer, with its length.
          EXPECT_TRUE(got.body.empty()) << what;
          EXPECT_NE(got.Header("content-length"), "") << what;
          continue;
        }
        // Compressed too, the answer is larger than one piece.
        EXPECT_GT(got.body.size(), 64u * 1024) << what;
        EXPECT_EQ(got.Header("transfer-encoding"), "chunked") << what;
        const std::string body = coding == "gzip"   ? Gunzip(got.body)
                                 : coding == "zstd" ? Unzstd(got.body)
                                                    : got.body;
        EXPECT_TRUE(body == plain->body)
            << what << ": " << body.size() << " bytes, wanted " << plain->body.size();
      }
    }
  }
}

// At /big, a body of `pieces` pieces of 64 KB; `alive` expires once the server lets go
// of the source.
Handler Streamer(int pieces, std::weak_ptr<int>* alive, std::atomic<int>* produced,
                 bool fail_midway = false) {
  return [=](ResponseWriter& w, const HttpRequest& req) {
    if (req.target() != "/big") {
      w.Write("ok");
      return;
    }
    auto token = std::make_shared<int>(0);
    *alive = token;
    const std::string piece(64 * 1024, 'x');
    if (!w.CanStream()) {
      for (int i = 0; i < pieces; ++i) w.Write(piece);
      return;
    }
    auto left = std::make_shared<int>(pieces - 1);
    w.Stream(piece, [=](std::string& out) -> Result<bool> {
      (void)token;
      if (fail_midway && *left < pieces / 2) return MakeError("collapsed");
      ++*produced;
      out += piece;
      return --*left > 0;
    });
  };
}

TEST(Streaming, ChunkedBodiesAreReadBackWhole) {
  std::weak_ptr<int> alive;
  std::atomic<int> produced{0};
  Running r(Streamer(20, &alive, &produced));
  auto got = HttpGet(LoopbackURL(r.port, "/big"));
  ASSERT_EQ(got.status, 200) << got.error;
  EXPECT_EQ(got.body, std::string(20 * 64 * 1024, 'x'));
  EXPECT_EQ(got.Header("transfer-encoding"), "chunked");
  EXPECT_TRUE(WaitFor(10s, 10ms, [&] { return alive.expired(); }));
}

TEST(Streaming, AFailingSourceCutsTheAnswer) {
  std::weak_ptr<int> alive;
  std::atomic<int> produced{0};
  Running r(Streamer(20, &alive, &produced, true));
  auto got = HttpGet(LoopbackURL(r.port, "/big"));
  // The status went out first; the client sees an answer that never ends
  // properly.
  EXPECT_NE(got.error, "");
  EXPECT_LT(got.body.size(), 20u * 64 * 1024);
  EXPECT_TRUE(WaitFor(10s, 10ms, [&] { return alive.expired(); }));
}

TEST(Streaming, AClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  std::weak_ptr<int> alive;
  std::atomic<int> produced{0};
  HttpServerOptions options;
  options.limits.write_timeout = 500ms;
  // Far more than the socket buffers take.
  Running r(Streamer(100000, &alive, &produced), options);
  const int fd = ConnectLoopback(r.port);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(ReadHead(fd).find("200 OK"), std::string::npos);
  // Reads nothing more. The server gives up on it, and lets go of the
  // answer's source; meanwhile it answers others.
  EXPECT_EQ(HttpGet(LoopbackURL(r.port, "/other")).status, 200);
  EXPECT_TRUE(WaitFor(10s, 10ms, [&] { return alive.expired(); }));
  EXPECT_LT(produced.load(), 100000);
  EXPECT_TRUE(WaitFor(10s, 10ms, [&] { return r.server.OpenConnections() == 0; }));
  ::close(fd);
  EXPECT_TRUE(r.server.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

}  // namespace
}  // namespace reachmeter
