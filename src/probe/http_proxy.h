#pragma once

// Which proxy an HTTP GET goes through, as the environment says.

#include <functional>
#include <optional>
#include <string>

namespace reachmeter {

// Reads an environment variable; std::nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, as an EnvLookup.
std::optional<std::string> ProcessEnv(const char* name);

// The proxy for one request, chosen as the standard environment variables
// say: HTTP_PROXY/http_proxy for http, HTTPS_PROXY/https_proxy for https (the
// upper-case name first, empty values skipped), never for localhost or a
// loopback address, and not for hosts that NO_PROXY/no_proxy exempts.
struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // handed to the client, which applies it to the host
};
ProxyChoice ProxyForURL(const std::string& scheme, const std::string& host, const EnvLookup& env);

}  // namespace reachmeter
