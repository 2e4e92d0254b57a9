#pragma once

// HTTP GETs on an event loop, through one libcurl multi handle: every GET in
// flight at once, connections and TLS sessions kept and reused across
// targets and scrapes, at most a few connections per server at once. A GET
// has a whole-exchange time-out, takes proxies from the environment, checks
// certificates and follows redirects; it reports the final status and
// declared length as soon as the final answer's header is in, and reads the
// body (up to a bound) only so that the connection can serve the next GET.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "probe/curl_on_loop.h"
#include "probe/event_loop.h"
#include "probe/http_proxy.h"
#include "probe/per_host_queue.h"

namespace reachmeter {

struct HttpAnswer {
  long status = 0;
  // The declared length; -1 when none is declared (chunked) or when the
  // answer is gzip-encoded, as its unpacked size is unknown.
  int64_t content_length = 0;
};

struct HttpGetOptions {
  Duration timeout = std::chrono::seconds(3);
  // Null: the process environment.
  EnvLookup env;
  // Extra name-to-address entries in curl's "host:port:address" form (tests
  // keep every name on loopback with these).
  std::vector<std::string> resolve;
  // When set, the host of every hop (redirects too) and the addresses it
  // resolves to must pass it, or the GET fails before it connects. The
  // addresses checked are the ones connected to.
  std::function<bool(const std::string& host, const std::vector<std::string>& addresses)> allow;
};

// The outcome of one GET, and its time: from the moment the request left
// for the server to the final answer's header, or to the failure.
using HttpGetDone = std::function<void(Result<HttpAnswer>, Duration elapsed)>;

class HttpClient {
 public:
  // GETs in flight to one server (scheme, host and port of the URL) at
  // once; the others wait their turn, and their time starts when it comes.
  static constexpr size_t kMaxPerHost = 8;
  // Redirect answers followed in one GET at most; one more is an error.
  static constexpr int kMaxRedirects = 9;
  // Body bytes read after the answer so that the connection can be reused;
  // a longer body closes it instead.
  static constexpr int64_t kMaxDrain = 1 << 20;

  explicit HttpClient(EventLoop& loop);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Loop thread only. `done` runs later on the loop's thread, never inside
  // Get. Only http and https are allowed, on redirects too.
  void Get(const std::string& url, HttpGetOptions options, HttpGetDone done);

 private:
  struct Request;

  void Begin(const std::shared_ptr<Request>& req);
  void StartHop(const std::shared_ptr<Request>& req);
  void Launch(const std::shared_ptr<Request>& req);
  void Fail(const std::shared_ptr<Request>& req, std::string error);
  void OnHopDone(const std::shared_ptr<Request>& req, CURLcode rc);
  void Answer(const std::shared_ptr<Request>& req, Result<HttpAnswer> result);
  void Release(const std::shared_ptr<Request>& req);

  EventLoop& loop_;
  // Ahead of the requests: it outlives their transfers' handles.
  CurlOnLoop curl_;
  PerHostQueue<std::shared_ptr<Request>> hosts_{kMaxPerHost};
  std::map<void*, std::shared_ptr<Request>> running_;
};

}  // namespace reachmeter
