#pragma once

// A base for the resolvers tests make up: they answer LookupIP from a table or
// a fixed value, and a batch of lookups asks LookupIP for one name after
// another and completes before it returns. Literal addresses yield
// themselves, as the service's resolver does.

#include <string>
#include <vector>

#include "probe/ip_address.h"
#include "probe/resolver.h"

namespace reachmeter::testing {

class SerialResolver : public Resolver {
 public:
  // One host's addresses.
  virtual Result<std::vector<std::string>> LookupIP(const std::string& host, Duration timeout) = 0;

  void LookupManyThen(const std::vector<std::string>& hosts, Duration timeout,
                      LookupDone done) override {
    std::vector<Result<std::vector<std::string>>> out;
    out.reserve(hosts.size());
    for (const auto& host : hosts) {
      if (auto literal = CanonicalIPWithoutZone(host)) {
        out.push_back(std::vector<std::string>{*literal});
      } else {
        out.push_back(LookupIP(host, timeout));
      }
    }
    done(std::move(out));
  }
};

}  // namespace reachmeter::testing
