#include "probe/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <future>

#include "common/text.h"
#include "probe/ip_address.h"
#include "probe/resolver.h"
#include "version.h"

namespace reachmeter {
namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = env(name);
    if (v && !v->empty()) return *v;
  }
  return {};
}

bool IsLoopbackHost(std::string host) {
  host = ToLower(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host == "localhost" || IsLoopbackIP(host);
}

// One response's header block, as the header callback sees it.
struct Exchange {
  long block_status = 0;
  bool headers_done = false;
  std::vector<std::string> content_lengths;
  std::string transfer_encoding;
  std::string content_encoding;
  std::string location;
  // Called once a block that is not an interim answer is complete.
  std::function<void()> on_headers;

  void Reset() {
    auto hook = std::move(on_headers);
    *this = Exchange{};
    on_headers = std::move(hook);
  }
};

size_t OnHeader(char* data, size_t size, size_t nitems, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const size_t n = size * nitems;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->Reset();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      auto rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), code);
      ex->block_status = code;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // Interim answers (100 Continue) are followed by the real one.
    if (ex->block_status >= 100 && ex->block_status < 200) return n;
    ex->headers_done = true;
    if (ex->on_headers) ex->on_headers();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string name = ToLower(Trim(line.substr(0, colon)));
  std::string value(Trim(line.substr(colon + 1), " \t\r\n"));
  if (name == "content-length") {
    ex->content_lengths.push_back(std::move(value));
  } else if (name == "transfer-encoding") {
    ex->transfer_encoding = ToLower(value);
  } else if (name == "content-encoding") {
    ex->content_encoding = ToLower(value);
  } else if (name == "location") {
    ex->location = std::move(value);
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// One part of a parsed URL; empty when it has none. CURLU_DEFAULT_PORT as
// `flags` gives the scheme's port where the URL names none.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

std::unexpected<Error> Failure(std::string error) { return std::unexpected(Error(std::move(error))); }

// The declared length of a final answer: none for 1xx/204/304, unknown (-1)
// for chunked or gzip-encoded answers and when no length is declared.
std::optional<int64_t> DeclaredLength(const Exchange& ex, std::string& error) {
  const long status = ex.block_status;
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) return 0;
  if (ex.transfer_encoding.find("chunked") != std::string::npos) return -1;
  int64_t length = -1;
  for (const auto& text : ex.content_lengths) {
    int64_t v = -1;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < 0 ||
        (length >= 0 && v != length)) {
      error = fmt::format("bad Content-Length \"{}\"", text);
      return std::nullopt;
    }
    length = v;
  }
  if (ex.content_encoding == "gzip") return -1;
  return length;
}

}  // namespace
std::string RedactedURL(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t auth_start = scheme_end + 3;
  const size_t auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
  const size_t at = url.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  if (at == std::string::npos || at < auth_start) return url;
  const size_t colon = url.find(':', auth_start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

ProxyChoice ProxyForURL(const std::string& scheme, const std::string& host, const EnvLookup& env) {
  ProxyChoice choice;
  choice.no_proxy = FirstSet(env, "NO_PROXY", "no_proxy");
  if (IsLoopbackHost(host)) return choice;
  if (scheme == "http") {
    choice.proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  } else if (scheme == "https") {
    choice.proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  }
  return choice;
}


namespace {

using Clock = std::chrono::steady_clock;

std::string HostKey(CURLU* u) {
  return ToLower(UrlPart(u, CURLUPART_SCHEME)) + "://" + ToLower(UrlPart(u, CURLUPART_HOST)) + ":" +
         UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace

struct HttpClient::Request {
  HttpGetOptions options;
  HttpGetDone done;
  std::string host_key;
  CurlPtr<CURLU> current{curl_url()};
  CurlPtr<CURL> easy;
  CurlPtr<curl_slist> headers;
  CurlPtr<curl_slist> resolve;
  std::string user_agent;
  std::string target;  // the URL of the hop in flight
  ProxyChoice proxy;   // the hop's
  CurlPtr<curl_slist> hop_resolve;  // the hop's host and the addresses looked up for it
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point start;
  Clock::time_point deadline;
  int redirects = 0;
  bool answered = false;
  int64_t drained = 0;
};

namespace {

// Body bytes are counted and dropped; past the bound the transfer stops,
// which closes its connection.
size_t OnBody(char*, size_t size, size_t nitems, void* userdata) {
  auto* drained = static_cast<int64_t*>(userdata);
  const size_t n = size * nitems;
  *drained += static_cast<int64_t>(n);
  return *drained > HttpClient::kMaxDrain ? 0 : n;
}

}  // namespace

HttpClient::HttpClient(EventLoop& loop) : loop_(loop) {
  GlobalInitOnce();
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  // One thread uses them: no locks. TLS sessions are resumed across GETs.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Our own per-server queue keeps to this too; libcurl's bound is a backstop.
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxPerHost));
  // Idle connections kept for the next scrape, whatever the number of
  // servers (libcurl's default follows the number of transfers in flight).
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1024L);
}

HttpClient::~HttpClient() {
  if (timer_ != 0) loop_.CancelTimer(timer_);
  auto running = std::move(running_);
  for (auto& [easy, req] : running) {
    curl_multi_remove_handle(multi_, easy);
    if (!req->answered) {
      req->answered = true;
      req->done(Failure("GET " + req->target + ": the client was closed"), Duration(0));
    }
  }
  for (auto& [key, host] : hosts_) {
    for (auto& req : host.waiting) req->done(Failure("the client was closed"), Duration(0));
  }
  running.clear();
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
}

void HttpClient::Get(const std::string& url, HttpGetOptions options, HttpGetDone done) {
  auto req = std::make_shared<Request>();
  req->options = std::move(options);
  req->done = std::move(done);
  if (!req->options.env) req->options.env = EnvLookup(ProcessEnv);
  if (!req->current) return Answer(req, Failure("out of memory"));
  // No scheme guessing: a bare host name is not a URL.
  if (const CURLUcode uc = curl_url_set(req->current.get(), CURLUPART_URL, url.c_str(), 0);
      uc != CURLUE_OK) {
    return Answer(req, Failure(fmt::format("URL \"{}\": {}", url, curl_url_strerror(uc))));
  }
  req->headers.reset(curl_slist_append(nullptr, "Accept-Encoding: gzip"));
  curl_slist* resolve = nullptr;
  for (const auto& entry : req->options.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  req->resolve.reset(resolve);
  req->user_agent = std::string("reachmeter/") + kVersion;
  req->host_key = HostKey(req->current.get());

  Host& host = hosts_[req->host_key];
  if (host.in_flight < kMaxPerHost) {
    ++host.in_flight;
    Begin(req);
  } else {
    host.waiting.push_back(std::move(req));
  }
}

void HttpClient::Begin(const std::shared_ptr<Request>& req) {
  req->start = Clock::now();
  req->deadline = req->start + req->options.timeout;
  StartHop(req);
}

void HttpClient::StartHop(const std::shared_ptr<Request>& req) {
  const std::string scheme = ToLower(UrlPart(req->current.get(), CURLUPART_SCHEME));
  const std::string host = UrlPart(req->current.get(), CURLUPART_HOST);
  req->target = UrlPart(req->current.get(), CURLUPART_URL);
  if (scheme != "http" && scheme != "https") {
    return Fail(req, fmt::format("GET {}: unsupported scheme \"{}\"", req->target, scheme));
  }
  if (host.empty()) return Fail(req, fmt::format("GET {}: no host in the URL", req->target));
  req->proxy = ProxyForURL(scheme, host, req->options.env);
  req->hop_resolve.reset();

  // A name is looked up here, on the loop, unless a proxy takes the request
  // (libcurl then resolves the proxy's name) or the caller gave addresses:
  // libcurl's own resolver would take a thread per lookup.
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  auto refused = [&](const std::vector<std::string>& addrs) {
    if (!req->options.allow || req->options.allow(name, addrs)) return false;
    Fail(req, fmt::format("GET {}: host \"{}\" is not allowed", req->target, name));
    return true;
  };
  if (const auto literal = CanonicalIP(name)) {
    if (refused({*literal})) return;
    return Launch(req);
  }
  // A checked hop is looked up here even when a proxy takes it.
  if (!req->options.allow && (!req->proxy.proxy.empty() || !req->options.resolve.empty())) {
    return Launch(req);
  }
  const auto left = req->deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    return Fail(req, fmt::format("GET {}: time-out reached", req->target));
  }
  const std::string port = UrlPart(req->current.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  LookupOnLoop(loop_, Resolver::Options{}, {name}, std::chrono::duration_cast<Duration>(left),
               [this, req, name, port](std::vector<Result<std::vector<std::string>>> found) {
                 const auto& addrs = found.front();
                 if (!addrs || addrs->empty()) {
                   return Fail(req, fmt::format("GET {}: {}", req->target,
                                                addrs ? "lookup " + name + ": no address"
                                                      : addrs.error().message));
                 }
                 if (req->options.allow && !req->options.allow(name, *addrs)) {
                   return Fail(req, fmt::format("GET {}: host \"{}\" is not allowed",
                                                req->target, name));
                 }
                 // libcurl's "name:port:address,address" with IPv6 in brackets.
                 std::string entry = name + ":" + port + ":";
                 for (size_t i = 0; i < addrs->size(); ++i) {
                   const std::string& a = (*addrs)[i];
                   if (i > 0) entry += ",";
                   entry += a.find(':') == std::string::npos ? a : "[" + a + "]";
                 }
                 req->hop_resolve.reset(curl_slist_append(nullptr, entry.c_str()));
                 Launch(req);
               });
}

void HttpClient::Fail(const std::shared_ptr<Request>& req, std::string error) {
  Answer(req, Failure(std::move(error)));
  Release(req);
}

void HttpClient::Launch(const std::shared_ptr<Request>& req) {
  auto fail = [&](std::string error) { Fail(req, std::move(error)); };
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(req->deadline - Clock::now());
  if (left.count() <= 0) return fail(fmt::format("GET {}: time-out reached", req->target));

  if (!req->easy) {
    req->easy.reset(curl_easy_init());
    if (!req->easy) return fail("out of memory");
  } else {
    curl_easy_reset(req->easy.get());
  }
  CURL* h = req->easy.get();
  req->ex = Exchange{};
  req->errbuf[0] = '\0';
  req->drained = 0;
  // The final answer is known once its header is in: that is when the GET
  // returns. A redirect answer's body is read, and the next hop follows.
  req->ex.on_headers = [this, r = req.get()] {
    const long status = r->ex.block_status;
    const bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !r->ex.location.empty();
    if (redirect) return;
    std::string error;
    auto length = DeclaredLength(r->ex, error);
    auto it = running_.find(r->easy.get());
    if (it == running_.end()) return;
    if (!length) return Answer(it->second, Failure(error));
    Answer(it->second, HttpAnswer{status, *length});
  };
  const ProxyChoice& proxy = req->proxy;

  curl_easy_setopt(h, CURLOPT_URL, req->target.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long{left.count()});
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop on the same handle (and so on the
  // same kept connection when the server stays), so that each hop gets its
  // own proxy choice as the environment variables say.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy text turns off libcurl's own reading of the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, req->headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, req->user_agent.c_str());
  if (req->resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, req->resolve.get());
  if (req->hop_resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, req->hop_resolve.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &req->ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &req->drained);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, req->errbuf);
  curl_easy_setopt(h, CURLOPT_SHARE, share_);

  running_[h] = req;
  if (const CURLMcode mc = curl_multi_add_handle(multi_, h); mc != CURLM_OK) {
    running_.erase(h);
    return fail(fmt::format("GET {}: {}", req->target, curl_multi_strerror(mc)));
  }
}

void HttpClient::OnHopDone(const std::shared_ptr<Request>& req, int code) {
  const auto rc = static_cast<CURLcode>(code);
  if (req->answered) return Release(req);  // the final answer's body is behind us
  auto fail = [&](std::string error) { Fail(req, std::move(error)); };
  // A redirect answer whose body was cut short at the bound still redirects.
  if (!req->ex.headers_done || (rc != CURLE_OK && rc != CURLE_WRITE_ERROR)) {
    // libcurl's error buffer says most (which host, which time-out).
    return fail(fmt::format("GET {}: {}", req->target,
                            req->errbuf[0] ? req->errbuf : curl_easy_strerror(rc)));
  }
  if (req->redirects == kMaxRedirects) {
    return fail(fmt::format("GET {}: redirected more than {} times", req->target, kMaxRedirects));
  }
  ++req->redirects;
  // Relative references resolve against the current URL.
  const std::string location = req->ex.location;
  if (const CURLUcode uc = curl_url_set(req->current.get(), CURLUPART_URL, location.c_str(), 0);
      uc != CURLUE_OK) {
    return fail(fmt::format("GET {}: redirect to \"{}\": {}", req->target, location,
                            curl_url_strerror(uc)));
  }
  StartHop(req);
}

void HttpClient::Answer(const std::shared_ptr<Request>& req, Result<HttpAnswer> result) {
  if (req->answered) return;
  req->answered = true;
  const Duration elapsed =
      req->start == Clock::time_point{} ? Duration(0) : Clock::now() - req->start;
  loop_.Post([done = req->done, result = std::move(result), elapsed] { done(result, elapsed); });
}

void HttpClient::Release(const std::shared_ptr<Request>& req) {
  auto it = hosts_.find(req->host_key);
  if (it == hosts_.end()) return;
  Host& host = it->second;
  if (!host.waiting.empty()) {
    auto next = std::move(host.waiting.front());
    host.waiting.pop_front();
    // Not from inside libcurl's calls: the next GET starts on its own turn.
    loop_.Post([this, next] { Begin(next); });
    return;
  }
  if (--host.in_flight == 0) hosts_.erase(it);
}

void HttpClient::Act(int fd, int action) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, action, &running);
  ReadDone();
}

void HttpClient::ReadDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    curl_multi_remove_handle(multi_, easy);
    auto it = running_.find(easy);
    if (it == running_.end()) continue;
    auto req = std::move(it->second);
    running_.erase(it);
    OnHopDone(req, rc);
  }
}

int HttpClient::OnSocket(CURL*, curl_socket_t fd, int what, void* client, void* socket_data) {
  auto* self = static_cast<HttpClient*>(client);
  if (what == CURL_POLL_REMOVE) {
    if (socket_data != nullptr) {
      self->loop_.Unwatch(fd);
      curl_multi_assign(self->multi_, fd, nullptr);
    }
    return 0;
  }
  uint32_t events = 0;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  if (socket_data == nullptr) {
    auto watched = self->loop_.Watch(fd, events, [self, fd](uint32_t ready) {
      int action = 0;
      if (ready & (EPOLLIN | EPOLLHUP)) action |= CURL_CSELECT_IN;
      if (ready & EPOLLOUT) action |= CURL_CSELECT_OUT;
      if (ready & EPOLLERR) action |= CURL_CSELECT_ERR;
      self->Act(fd, action);
    });
    if (!watched) return -1;
    curl_multi_assign(self->multi_, fd, self);
  } else if (!self->loop_.Modify(fd, events)) {
    return -1;
  }
  return 0;
}

int HttpClient::OnTimer(CURLM*, long timeout_ms, void* client) {
  auto* self = static_cast<HttpClient*>(client);
  if (self->timer_ != 0) {
    self->loop_.CancelTimer(self->timer_);
    self->timer_ = 0;
  }
  if (timeout_ms < 0) return 0;
  self->timer_ = self->loop_.AddTimer(Clock::now() + std::chrono::milliseconds(timeout_ms), [self] {
    self->timer_ = 0;
    self->Act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

}  // namespace reachmeter
