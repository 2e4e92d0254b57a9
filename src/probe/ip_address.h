#pragma once

// IP addresses: literals as text, their canonical text, and the socket
// addresses they stand for. An IPv4-mapped IPv6 address ("::ffff:192.0.2.7")
// is the IPv4 address it carries, in text and on the wire.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reachmeter {

// Parses an IP literal (IPv4 or IPv6, no zone) into canonical text:
// dotted decimal for IPv4 and IPv4-mapped, RFC 5952 for IPv6.
std::optional<std::string> CanonicalIP(std::string_view text);

// CanonicalIP that also takes an IPv6 literal with a zone ("fe80::1%eth0")
// and drops the zone.
std::optional<std::string> CanonicalIPWithoutZone(std::string_view text);

// Whether two address texts denote the same address.
bool IsEqualIP(std::string_view a, std::string_view b);

// Whether an IP literal is a loopback address (127.0.0.0/8, ::1, or
// IPv4-mapped 127.0.0.0/8).
bool IsLoopbackIP(std::string_view text);

// An IP literal as a socket address: AF_INET for IPv4 and IPv4-mapped
// addresses, AF_INET6 for the others.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// The socket address of an IP literal (no zone) with `port`; nullopt when
// the text is not an address.
std::optional<SocketAddress> ParseSocketAddress(std::string_view text, uint16_t port = 0);

// The canonical text of the address in a socket address (the port and any
// scope left out); empty when it is neither IPv4 nor IPv6.
std::string AddressText(const sockaddr_storage& address);

}  // namespace reachmeter
