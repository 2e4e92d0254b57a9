/*
 * Picks the proxy settings for one request through a caller-supplied variable lookup; a loopback
 * host gets an empty proxy but still carries the no-proxy list.
 */
#include "probe/http_proxy.h"

#include <cstdlib>

#include "common/text.h"
#include "probe/ip_address.h"

namespace reachmeter {
namespace {

std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  // An empty value counts as unset: with HTTP_PROXY="" and http_proxy="p:1" the result is "p:1".
  for (const char* name : {upper, lower}) {
    auto v = env(name);
    if (v && !v->empty()) return *v;
  }
  return {};
}

bool IsLoopbackHost(std::string host) {
  host = ToLower(host);
  // URLs write IPv6 literals in brackets, so "[::1]" is tested as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host == "localhost" || IsLoopbackIP(host);
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

ProxyChoice ProxyForURL(const std::string& scheme, const std::string& host, const EnvLookup& env) {
  ProxyChoice choice;
  choice.no_proxy = FirstSet(env, "NO_PROXY", "no_proxy");
  if (IsLoopbackHost(host)) return choice;
  // Any other scheme leaves the proxy empty.
  if (scheme == "http") {
    choice.proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  } else if (scheme == "https") {
    choice.proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  }
  return choice;
}

}  // namespace reachmeter
