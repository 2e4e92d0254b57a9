/*
 * Decides whether a host and its addresses are permitted by a list of address ranges and host name
 * patterns. Parsing sorts each entry into one of the two kinds and fails on the first that is
 * neither. IPv4 is held in its IPv4-mapped IPv6 form, so a single prefix comparison over 16 bytes
 * serves both families, with prefix lengths counted on the 128-bit scale.
 */
#include "config/allow_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "common/text.h"

namespace reachmeter {
namespace {

// An address literal as 16 bytes (IPv4 and IPv4-mapped IPv6 alike as
// ::ffff:a.b.c.d, so that a range of either form matches both).
std::optional<std::array<uint8_t, 16>> AddressBytes(std::string_view text, bool* v4 = nullptr) {
  std::string s(text);
  // inet_pton takes no brackets, so "[::1]" is unwrapped first.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    if (v4 != nullptr) *v4 = true;
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    if (v4 != nullptr) *v4 = false;
    return out;
  }
  return std::nullopt;
}

// Compares whole bytes, then the leading bits of the last one. A prefix of 108 covers 13 bytes
// and, with mask f0, the top 4 bits of the next. A prefix of 0 matches everything.
bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                   int prefix) {
  for (size_t i = 0; i < 16 && prefix > 0; ++i, prefix -= 8) {
    const int bits = std::min(prefix, 8);
    const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// A host name without the root's dot; "*." before it stands for one or
// more labels.
bool IsNamePattern(std::string_view s) {
  if (s.starts_with("*.")) s.remove_prefix(2);
  return !s.ends_with('.') && IsHostName(s);
}

}  // namespace

Result<AllowList> AllowList::Parse(const std::vector<std::string>& entries) {
  AllowList list;
  list.entries_ = entries;
  for (const std::string& entry : entries) {
    const auto slash = entry.find('/');
    bool v4 = false;
    if (auto bytes = AddressBytes(std::string_view(entry).substr(0, slash), &v4)) {
      Range r{.v6 = !v4, .bytes = *bytes, .prefix = v4 ? 32 : 128};
      if (slash != std::string::npos) {
        const std::string_view bits = std::string_view(entry).substr(slash + 1);
        int n = -1;
        // The end check refuses trailing text such as "24x"; a number too large for int sets ec.
        const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
        if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || n < 0 ||
            n > r.prefix) {
          return Errorf("allow entry \"{}\": the prefix length must be 0 to {}", entry, r.prefix);
        }
        r.prefix = v4 ? 96 + n : n;
      } else {
        r.prefix = 128;
      }
      list.ranges_.push_back(r);
      continue;
    }
    if (slash == std::string::npos && IsNamePattern(entry)) {
      list.names_.push_back(ToLower(entry));
      continue;
    }
    return Errorf("allow entry \"{}\" is neither an address range (CIDR) nor a host name pattern",
                  entry);
  }
  return list;
}

bool AllowList::AllowsAddress(std::string_view address) const {
  const auto bytes = AddressBytes(address);
  if (!bytes) return false;
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const Range& r) { return PrefixMatches(r.bytes, *bytes, r.prefix); });
}

bool AllowList::AllowsName(std::string_view name) const {
  // Address literals are left to the ranges, even if a pattern spells the same text.
  if (AddressBytes(name)) return false;
  std::string host = ToLower(name);
  if (host.ends_with('.')) host.pop_back();  // the root is implied
  if (host.empty()) return false;
  return std::any_of(names_.begin(), names_.end(), [&](const std::string& pattern) {
    if (pattern.starts_with("*.")) {
      // Keeping the dot makes "*.example" match "a.example" and "a.b.example", but neither
      // "example" nor "badexample".
      const std::string_view suffix = std::string_view(pattern).substr(1);  // ".example"
      return host.size() > suffix.size() && host.ends_with(suffix);
    }
    return host == pattern;
  });
}

bool AllowList::Allows(std::string_view host, const std::vector<std::string>& addresses) const {
  if (empty() || addresses.empty()) return false;
  const bool literal = AddressBytes(host).has_value();
  // Each kind of entry the list has must agree: name patterns judge names,
  // ranges judge addresses.
  if (!names_.empty() && (literal ? ranges_.empty() : !AllowsName(host))) return false;
  if (ranges_.empty()) return true;
  // One address outside the ranges refuses the host, even when the others are inside.
  return std::all_of(addresses.begin(), addresses.end(),
                     [&](const std::string& a) { return AllowsAddress(a); });
}

}  // namespace reachmeter
