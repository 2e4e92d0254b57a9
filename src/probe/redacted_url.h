#pragma once

#include <string>

namespace reachmeter {

// The URL as it may be published: a password in its user information is
// replaced by "xxxxx"; everything else is kept as written.
std::string RedactedURL(const std::string& url);

}  // namespace reachmeter
