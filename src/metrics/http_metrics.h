#pragma once

// The HTTP GET exchange behind the HTTP GET family: one GET with a
// whole-exchange time-out, environment proxies, certificate checks and
// redirects followed; it reports the final status and declared length
// without reading the body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.h"

namespace reachmeter {

struct HttpGetResult {
  bool ok = false;
  long status = 0;
  // The declared length; -1 when none is declared (chunked) or when the
  // answer is gzip-encoded, as its unpacked size is unknown.
  int64_t content_length = 0;
  std::string error;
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
};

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

// One GET of `url`, following redirects; the tenth redirect answer is an
// error. Only http and https are allowed, on redirects too.
HttpGetResult HttpGet(const std::string& url, const HttpGetOptions& options = {});

}  // namespace reachmeter
