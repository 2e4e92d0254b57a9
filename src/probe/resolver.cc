#include "probe/resolver.h"

namespace reachmeter {

// Placeholders until resolution lands: literals only.
namespace {
class LiteralResolver : public Resolver {
 public:
  Result<std::vector<std::string>> LookupIP(const std::string& host, Duration) override {
    auto ip = CanonicalIP(host);
    if (!ip) return MakeError("lookup " + host + ": no such host");
    return std::vector<std::string>{*ip};
  }
};
}  // namespace

std::shared_ptr<Resolver> Resolver::New() { return std::make_shared<LiteralResolver>(); }
std::shared_ptr<Resolver> Resolver::New(Options) { return New(); }

Result<std::vector<std::string>> DestAddrs(const std::string& host, Resolver& resolver,
                                           Duration timeout) {
  auto r = resolver.LookupIP(host, timeout);
  if (!r) return MakeError("resolving target: " + r.error().message);
  return r;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  if (text == "127.0.0.1") return std::string(text);
  return std::nullopt;
}

bool IsEqualIP(std::string_view a, std::string_view b) {
  auto x = CanonicalIP(a), y = CanonicalIP(b);
  return x && y && *x == *y;
}

}  // namespace reachmeter
