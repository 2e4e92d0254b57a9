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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "probe/event_loop.h"

namespace reachmeter {

struct HttpAnswer {
  long status = 0;
  // The declared length; -1 when none is declared (chunked) or when the
  // answer is gzip-encoded, as its unpacked size is unknown.
  int64_t content_length = 0;
};

// Reads an environment variable; std::nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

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

// The proxy for one request, chosen as the standard environment variables
// say: HTTP_PROXY/http_proxy for http, HTTPS_PROXY/https_proxy for https (the
// upper-case name first, empty values skipped), never for localhost or a
// loopback address, and not for hosts that NO_PROXY/no_proxy exempts.
struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // handed to the client, which applies it to the host
};
ProxyChoice ProxyForURL(const std::string& scheme, const std::string& host, const EnvLookup& env);

// The URL as it may be published: a password in its user information is
// replaced by "xxxxx"; everything else is kept as written.
std::string RedactedURL(const std::string& url);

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
  struct Host {
    size_t in_flight = 0;
    std::deque<std::shared_ptr<Request>> waiting;
  };

  void Begin(const std::shared_ptr<Request>& req);
  void StartHop(const std::shared_ptr<Request>& req);
  void Launch(const std::shared_ptr<Request>& req);
  void Fail(const std::shared_ptr<Request>& req, std::string error);
  void OnHopDone(const std::shared_ptr<Request>& req, int code);
  void Answer(const std::shared_ptr<Request>& req, Result<HttpAnswer> result);
  void Release(const std::shared_ptr<Request>& req);
  void Act(int fd, int action);
  void ReadDone();

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* client, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* client);

  EventLoop& loop_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  EventLoop::TimerId timer_ = 0;
  std::map<std::string, Host> hosts_;
  std::map<void*, std::shared_ptr<Request>> running_;
};

}  // namespace reachmeter
