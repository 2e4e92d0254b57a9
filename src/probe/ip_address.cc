#include "probe/ip_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

namespace reachmeter {

namespace {

// RFC 5952 text of an IPv6 address that is not IPv4-mapped. glibc's inet_ntop
// writes some addresses in the deprecated IPv4-compatible form ("::1:2" as
// "::0.1.0.2"), so the words are formatted here.
std::string FormatIPv6(const in6_addr& addr) {
  std::array<unsigned, 8> words{};
  for (size_t i = 0; i < words.size(); ++i) {
    words[i] = (unsigned{addr.s6_addr[2 * i]} << 8) | addr.s6_addr[2 * i + 1];
  }
  // The longest run of zero words (the first of equal runs) is compressed,
  // but never a single word.
  size_t best_start = words.size(), best_len = 0;
  for (size_t i = 0; i < words.size();) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < words.size() && words[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = words.size();
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

// Dotted decimal, written here: a scrape formats every configured address.
std::string FormatIPv4(const in_addr& addr) {
  unsigned char octets[4];
  std::memcpy(octets, &addr, sizeof octets);
  std::string out;
  out.reserve(INET_ADDRSTRLEN);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    const unsigned v = octets[i];
    if (v >= 100) out += static_cast<char>('0' + v / 100);
    if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  }
  return out;
}

// The IPv4 address an IPv4-mapped IPv6 address carries.
in_addr MappedIPv4(const in6_addr& addr) {
  in_addr v4{};
  std::memcpy(&v4, &addr.s6_addr[12], sizeof v4);
  return v4;
}

// Exactly one of the two is set when the text is an address.
struct Parsed {
  std::optional<in_addr> v4;
  std::optional<in6_addr> v6;
};

// IPv4-mapped addresses come back as IPv4.
std::optional<Parsed> Parse(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return Parsed{v4, std::nullopt};
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return Parsed{MappedIPv4(v6), std::nullopt};
  return Parsed{std::nullopt, v6};
}

}  // namespace

std::optional<std::string> CanonicalIP(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return std::nullopt;
  return parsed->v4 ? FormatIPv4(*parsed->v4) : FormatIPv6(*parsed->v6);
}

std::optional<std::string> CanonicalIPWithoutZone(std::string_view text) {
  if (auto ip = CanonicalIP(text)) return ip;
  const auto pct = text.find('%');
  if (pct == std::string_view::npos || pct + 1 == text.size()) return std::nullopt;
  // Only IPv6 addresses have zones.
  const std::string addr(text.substr(0, pct));
  in6_addr v6{};
  if (inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return std::nullopt;
  return CanonicalIP(addr);
}

bool IsEqualIP(std::string_view a, std::string_view b) {
  auto x = CanonicalIP(a);
  if (!x) return false;
  auto y = CanonicalIP(b);
  return y && *x == *y;
}

bool IsLoopbackIP(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return false;
  if (parsed->v4) return (ntohl(parsed->v4->s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&*parsed->v6);
}

std::optional<SocketAddress> ParseSocketAddress(std::string_view text, uint16_t port) {
  auto parsed = Parse(text);
  if (!parsed) return std::nullopt;
  SocketAddress out;
  if (parsed->v4) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = *parsed->v4;
    std::memcpy(&out.storage, &sin, sizeof sin);
    out.size = sizeof sin;
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = *parsed->v6;
    std::memcpy(&out.storage, &sin6, sizeof sin6);
    out.size = sizeof sin6;
  }
  return out;
}

std::string AddressText(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &address, sizeof sin);
    return FormatIPv4(sin.sin_addr);
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &address, sizeof sin6);
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) return FormatIPv4(MappedIPv4(sin6.sin6_addr));
    return FormatIPv6(sin6.sin6_addr);
  }
  return {};
}

}  // namespace reachmeter
