/*
 * Turns the text of a request's target into the host to check against an allow list and the target
 * a probe family takes. ParseTarget branches on the module's type: URLs go through curl's parser,
 * TCP targets are split into host and port, and anything else is taken whole as the host. Each
 * successful path ends with a host that passed CanonicalIP or IsHostName.
 */
#include "metrics/probe_target.h"

#include <curl/curl.h>

#include <charconv>
#include <optional>
#include <system_error>

#include "common/text.h"
#include "probe/ip_address.h"

namespace reachmeter {
namespace {

// Leading zeros ("080"), trailing characters ("80x"), numbers too big for an int and values out of
// range ("70000") are all refused.
bool IsPortText(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && text.front() != '0' && ec == std::errc() &&
         end == text.data() + text.size() && port >= 1 && port <= 65535;
}

}  // namespace

bool IsPrintableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    const size_t len = Utf8SequenceLength(s.substr(i));
    // A length of 0 must end the loop here, as i would otherwise never advance.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

Result<ParsedTarget> ParseTarget(const ProbeModule& module, const std::string& text) {
  ParsedTarget out;
  out.target.Host = text;
  out.target.Type = module.Type;
  if (module.Type == "HTTPGet") {
    CURLU* url = curl_url();
    if (url == nullptr) return MakeError("out of memory");
    // Frees the handle on each of the returns below.
    struct Free {
      CURLU* u;
      ~Free() { curl_url_cleanup(u); }
    } free_url{url};
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
      return MakeError("the target must be an http or https URL");
    }
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
      char* value = nullptr;
      if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
      std::string s(value);
      curl_free(value);
      return s;
    };
    const auto scheme = part(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
      return MakeError("the target must be an http or https URL");
    }
    if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) {
      return MakeError("the target must not carry credentials");
    }
    auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return MakeError("the target URL has no host");
    // Strips the brackets of an IPv6 literal, so that "[::1]" is checked as "::1".
    if (host->size() >= 2 && host->front() == '[') *host = host->substr(1, host->size() - 2);
    if (!CanonicalIP(*host) && !IsHostName(*host)) {
      return MakeError("the target URL's host is not a host name or an address");
    }
    // Only the bare host goes here; target.Host keeps the whole URL.
    out.host = *host;
    return out;
  }
  std::string host = text;
  if (module.Type == "TCP") {
    out.target.Port = module.Port;
    out.target.SourceIp = module.SourceIp;
    // A bare address is tested first: in "2001:db8::1" the last group would otherwise be split off
    // as a port.
    if (!CanonicalIP(text)) {
      // host:port, [v6]:port
      const auto colon = text.rfind(':');
      if (colon != std::string::npos) {
        host = text.substr(0, colon);
        // A port in the text replaces the module's: "[::1]:443" gives host "::1" and port "443".
        out.target.Port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
          host = host.substr(1, host.size() - 2);
          if (!CanonicalIP(host)) return MakeError("the target's [address] is not an IPv6 address");
        }
      }
    }
    if (out.target.Port.empty()) {
      return MakeError("the target needs a port (host:port), as the module has none");
    }
    if (!IsPortText(out.target.Port)) return MakeError("the target's port must be 1 to 65535");
    out.target.Host = host;
  }
  if (!CanonicalIP(host) && !IsHostName(host)) {
    return MakeError("the target is not a host name or an address");
  }
  out.host = host;
  return out;
}

}  // namespace reachmeter
