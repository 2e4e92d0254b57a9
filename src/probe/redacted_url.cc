/*
 * Masks the password in a URL by string search alone, without validating the URL.
 */
#include "probe/redacted_url.h"

#include <algorithm>

namespace reachmeter {

std::string RedactedURL(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t auth_start = scheme_end + 3;
  const size_t auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
  const size_t at = url.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  if (at == std::string::npos || at < auth_start) return url;
  // A first colon past the @ belongs to the host or port, so u@h:80 holds no password.
  const size_t colon = url.find(':', auth_start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

}  // namespace reachmeter
