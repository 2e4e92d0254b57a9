#include "probe/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
      return std::string(buf);
    }
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

bool IsEqualIP(std::string_view a, std::string_view b) {
  auto x = CanonicalIP(a);
  if (!x) return false;
  auto y = CanonicalIP(b);
  if (!y) return false;
  return *x == *y;
}

}  // namespace reachmeter
