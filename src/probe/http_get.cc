#include "probe/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "common/text.h"
#include "probe/http_response_head.h"
#include "probe/ip_address.h"
#include "probe/lookup_on_loop.h"
#include "version.h"

namespace reachmeter {
namespace {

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
  ResponseHead head;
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

HttpClient::HttpClient(EventLoop& loop)
    : loop_(loop),
      // Our own per-server queue keeps to the bound too; libcurl's is a backstop.
      curl_(loop, static_cast<long>(kMaxPerHost), [this](CURL* easy, CURLcode rc) {
        auto it = running_.find(easy);
        if (it == running_.end()) return;
        auto req = std::move(it->second);
        running_.erase(it);
        OnHopDone(req, rc);
      }) {}

HttpClient::~HttpClient() {
  auto running = std::move(running_);
  for (auto& [easy, req] : running) {
    curl_.Remove(easy);
    if (!req->answered) {
      req->answered = true;
      req->done(Failure("GET " + req->target + ": the client was closed"), Duration(0));
    }
  }
  for (auto& req : hosts_.TakeWaiting()) req->done(Failure("the client was closed"), Duration(0));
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

  if (hosts_.Enter(req->host_key, req)) Begin(req);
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
  req->head = ResponseHead{};
  req->errbuf[0] = '\0';
  req->drained = 0;
  // The final answer is known once its header is in: that is when the GET
  // returns. A redirect answer's body is read, and the next hop follows.
  req->head.on_done = [this, r = req.get()] {
    const long status = r->head.status;
    const bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !r->head.location.empty();
    if (redirect) return;
    std::string error;
    auto length = DeclaredLength(r->head, error);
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
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &req->head);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &req->drained);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, req->errbuf);
  curl_easy_setopt(h, CURLOPT_SHARE, curl_.Share());

  running_[h] = req;
  if (const CURLMcode mc = curl_.Add(h); mc != CURLM_OK) {
    running_.erase(h);
    return fail(fmt::format("GET {}: {}", req->target, curl_multi_strerror(mc)));
  }
}

void HttpClient::OnHopDone(const std::shared_ptr<Request>& req, CURLcode rc) {
  if (req->answered) return Release(req);  // the final answer's body is behind us
  auto fail = [&](std::string error) { Fail(req, std::move(error)); };
  // A redirect answer whose body was cut short at the bound still redirects.
  if (!req->head.done || (rc != CURLE_OK && rc != CURLE_WRITE_ERROR)) {
    // libcurl's error buffer says most (which host, which time-out).
    return fail(fmt::format("GET {}: {}", req->target,
                            req->errbuf[0] ? req->errbuf : curl_easy_strerror(rc)));
  }
  if (req->redirects == kMaxRedirects) {
    return fail(fmt::format("GET {}: redirected more than {} times", req->target, kMaxRedirects));
  }
  ++req->redirects;
  // Relative references resolve against the current URL.
  const std::string location = req->head.location;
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
  if (auto next = hosts_.Leave(req->host_key)) {
    // Not from inside libcurl's calls: the next GET starts on its own turn.
    loop_.Post([this, next = std::move(*next)] { Begin(next); });
  }
}

}  // namespace reachmeter
