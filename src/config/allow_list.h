#pragma once

// Which targets a probe module may probe: address ranges (CIDR) and host
// name patterns. An empty list allows nothing.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace reachmeter {

class AllowList {
 public:
  // Entries are "10.0.0.0/8", "fd00::/8", a single address, "host.example"
  // or "*.example" (any name ending in ".example"). Fails on the first
  // entry that is none of these.
  static Result<AllowList> Parse(const std::vector<std::string>& entries);

  // Whether `host` (a name or an address literal) may be probed at
  // `addresses`, the addresses it resolved to (at least one). Each kind of
  // entry the list holds must agree: with name patterns, a name must match
  // one (an address literal then needs a range); with ranges, every address
  // must lie in one. Names are compared without regard to case.
  bool Allows(std::string_view host, const std::vector<std::string>& addresses) const;
  // Whether an address lies in one of the ranges.
  bool AllowsAddress(std::string_view address) const;
  // Whether a host name matches one of the name patterns.
  bool AllowsName(std::string_view name) const;

  bool empty() const { return ranges_.empty() && names_.empty(); }
  bool has_names() const { return !names_.empty(); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  struct Range {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Range> ranges_;
  std::vector<std::string> names_;  // lower case; "*.x" keeps its "*."
  std::vector<std::string> entries_;
};

}  // namespace reachmeter
