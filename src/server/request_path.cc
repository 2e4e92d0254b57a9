#include "server/http.h"

#include <string>
#include <string_view>

#include "common/text.h"

namespace reachmeter {

std::string RequestPath(const HttpRequest& req) {
  std::string_view target(req.target().data(), req.target().size());
  // Absolute-form targets (proxies) carry scheme and authority first.
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // A path keeps its '+' (only a query takes it for a space).
  return PercentDecode(target.substr(0, target.find('?')), false).value_or("");
}

}  // namespace reachmeter
