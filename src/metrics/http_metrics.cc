#include "metrics/http_metrics.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "metrics/families.h"
#include "version.h"

namespace reachmeter {
namespace {

constexpr int kMaxRedirects = 10;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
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
  host = Lower(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// One response's header block, as the header callback sees it.
struct Exchange {
  long block_status = 0;
  bool headers_done = false;
  std::vector<std::string> content_lengths;
  std::string transfer_encoding;
  std::string content_encoding;
  std::string location;

  void Reset() { *this = Exchange{}; }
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
    // The body is never read: stop the transfer here.
    return 0;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string name = Lower(Trim(line.substr(0, colon)));
  std::string value = Trim(line.substr(colon + 1));
  if (name == "content-length") {
    ex->content_lengths.push_back(std::move(value));
  } else if (name == "transfer-encoding") {
    ex->transfer_encoding = Lower(value);
  } else if (name == "content-encoding") {
    ex->content_encoding = Lower(value);
  } else if (name == "location") {
    ex->location = std::move(value);
  }
  return n;
}

size_t OnBody(char*, size_t size, size_t nitems, void*) { return size * nitems; }

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

std::string UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

HttpGetResult Fail(std::string error) {
  HttpGetResult r;
  r.error = std::move(error);
  return r;
}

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

HttpGetResult HttpGet(const std::string& url, const HttpGetOptions& options) {
  GlobalInitOnce();
  const EnvLookup env = options.env ? options.env : EnvLookup(ProcessEnv);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  CurlPtr<CURLU> current(curl_url());
  if (!current) return Fail("out of memory");
  // No scheme guessing: a bare host name is not a URL.
  if (const CURLUcode uc = curl_url_set(current.get(), CURLUPART_URL, url.c_str(), 0);
      uc != CURLUE_OK) {
    return Fail(fmt::format("URL \"{}\": {}", url, curl_url_strerror(uc)));
  }

  CurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Accept-Encoding: gzip"));
  curl_slist* resolve_raw = nullptr;
  for (const auto& entry : options.resolve)
    resolve_raw = curl_slist_append(resolve_raw, entry.c_str());
  CurlPtr<curl_slist> resolve(resolve_raw);
  const std::string user_agent = std::string("reachmeter/") + kVersion;

  for (int redirects = 0;;) {
    const std::string scheme = Lower(UrlPart(current.get(), CURLUPART_SCHEME));
    const std::string host = UrlPart(current.get(), CURLUPART_HOST);
    const std::string target = UrlPart(current.get(), CURLUPART_URL);
    if (scheme != "http" && scheme != "https") {
      return Fail(fmt::format("GET {}: unsupported scheme \"{}\"", target, scheme));
    }
    if (host.empty()) return Fail(fmt::format("GET {}: no host in the URL", target));

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(fmt::format("GET {}: time-out reached", target));

    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return Fail("out of memory");
    CURL* h = curl.get();
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {};
    const ProxyChoice proxy = ProxyForURL(scheme, host, env);

    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so that each hop gets its own
    // proxy choice and only the final answer's headers end the exchange.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty proxy text turns off libcurl's own reading of the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    // Stopping in the header callback shows up as a write error; with the
    // headers complete that is the intended end of the exchange.
    if (!ex.headers_done || (rc != CURLE_OK && rc != CURLE_WRITE_ERROR)) {
      // libcurl's error buffer says most (which host, which time-out).
      return Fail(fmt::format("GET {}: {}", target, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !ex.location.empty();
    if (redirect) {
      if (++redirects >= kMaxRedirects) {
        return Fail(fmt::format("GET {}: stopped after {} redirects", target, kMaxRedirects));
      }
      // Relative references resolve against the current URL.
      if (const CURLUcode uc = curl_url_set(current.get(), CURLUPART_URL, ex.location.c_str(), 0);
          uc != CURLUE_OK) {
        return Fail(fmt::format("GET {}: redirect to \"{}\": {}", target, ex.location,
                                curl_url_strerror(uc)));
      }
      continue;
    }

    std::string error;
    auto length = DeclaredLength(ex, error);
    if (!length) return Fail(error);
    HttpGetResult r;
    r.ok = true;
    r.status = status;
    r.content_length = *length;
    return r;
  }
}

HTTPMetrics::HTTPMetrics(std::shared_ptr<const StructuredLogger> logger,
                         std::shared_ptr<Resolver> resolver)
    : baseMetrics("http"), logger_(std::move(logger)), resolver_(std::move(resolver)) {
  addMetric("get_seconds", "HTTP Get Drill Down time in seconds", {"name", "target", "type"});
  addMetric("get_content_bytes", "HTTP Get Content Size in bytes", {"name", "target"});
  addMetric("get_status", "HTTP Get Status", {"name", "target"});
  addMetric("get_targets", "Number of active targets", {});
  addMetric("get_up", "Exporter state", {});
}

void HTTPMetrics::Collect(const NetworkConfig* config) {
  if (!config) {
    if (logger_) logger_->Warn("HTTPGet config is nil");
    return;
  }
  setMetricWithLabels("get_up", nullptr, 1);

  std::vector<const Target*> targets;
  for (const auto& target : config->Targets) {
    if (target.Type == "HTTPGet") targets.push_back(&target);
  }

  // Every request side by side, each timed on its own.
  struct Outcome {
    HttpGetResult result;
    Duration elapsed{0};
  };
  std::optional<bool> last_ok;
  FamilyPipeline<Outcome> pipeline;
  pipeline.logger = logger_.get();
  pipeline.blocking_threads = kFamilyMaxInFlight;
  pipeline.probe = [this](const Target&, const std::string& url, auto done) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome{get_(url)};
    outcome.elapsed =
        std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    done(std::make_shared<const Outcome>(std::move(outcome)));
  };
  pipeline.write = [&](const Target& target, const std::string&, const Outcome& outcome) {
    const HttpGetResult& r = outcome.result;
    // The URL is published as a label: a password in it is not.
    Labels labels{{"name", target.Name}, {"target", RedactedURL(target.Host)}};
    setMetricWithLabels("get_status", labels, static_cast<double>(r.ok ? r.status : 0));
    setMetricWithLabels("get_content_bytes", labels,
                        static_cast<double>(r.ok ? r.content_length : 0));
    labels["type"] = "Total";
    setMetricWithLabels("get_seconds", labels, DurationSeconds(outcome.elapsed));
    last_ok = r.ok;
  };
  pipeline.Run(targets);

  // Results are written in configuration order, so get_up ends as the last
  // target's outcome whichever request finished last. It is written once,
  // after them all: an overlapping scrape emitting meanwhile must not catch
  // the outcome of a target other than the last.
  if (last_ok) setMetricWithLabels("get_up", nullptr, *last_ok ? 1 : 0);
  setMetricWithLabels("get_targets", nullptr, static_cast<double>(targets.size()));
}

}  // namespace reachmeter
