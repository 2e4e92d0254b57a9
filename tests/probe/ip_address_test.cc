/*
 * Checks how address text is normalised, compared, classified as loopback and turned into a socket
 * address and back. Throughout, an IPv4-mapped IPv6 address counts as the IPv4 address it carries,
 * and text that is not an address gives an empty or false result. Where the tables contain a zone,
 * CanonicalIPWithoutZone alone accepts it.
 */
#include "probe/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace reachmeter {
namespace {

TEST(CanonicalIPTest, Table) {
  // In ::FFFF:C000:0207 the last two words hold the bytes c0, 00, 02, 07, hence 192.0.2.7. By
  // contrast ::102:304 has no ffff word and stays hexadecimal, although its bytes would read
  // 1.2.3.4.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.10.100.255", "0.10.100.255"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:C000:0207", "192.0.2.7"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero word stays
      {"::1:2", "::1:2"},                                // not the IPv4-compatible dotted form
      {"::102:304", "::102:304"},
      {"::", "::"},
      {"1::", "1::"},
      {"fe80::1%eth0", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"[::1]", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalIP(in), want) << in;
  }
}

TEST(CanonicalIPWithoutZoneTest, OnlyIPv6ZonesAreDropped) {
  // A zone may be a name or a number but not empty, and what precedes it must be IPv6. FE80:0::1%2
  // loses %2 and is then shortened to fe80::1.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"fe80::1%eth0", "fe80::1"},
      {"FE80:0::1%2", "fe80::1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7%eth0", std::nullopt},
      {"fe80::1%", std::nullopt},
      {"host%eth0", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalIPWithoutZone(in), want) << in;
  }
}

TEST(IsEqualIPTest, Table) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"", "10.0.0.1", false},
      {"10.0.0.1", "", false},
      {"fe80::1%eth0", "fe80::1", false},
      {"2001:DB8:0:0::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"127.0.0.1", "::1", false},
      {"010.0.0.1", "10.0.0.1", false},
      {"host.example", "host.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEqualIP(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(IsLoopbackIPTest, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},  {"::1", true},
      {"::ffff:127.0.0.2", true}, {"128.0.0.1", false},   {"::2", false},
      {"localhost", false},       {"[::1]", false},       {"", false},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(IsLoopbackIP(in), want) << in;
  }
}

// What goes on the wire, read back as text: IPv4-mapped addresses go out as
// IPv4, and the port is kept.
TEST(SocketAddressTest, ParsedAndReadBack) {
  const struct {
    std::string in;
    int family;
    std::string text;
  } cases[] = {
      {"192.0.2.7", AF_INET, "192.0.2.7"},
      {"::ffff:192.0.2.7", AF_INET, "192.0.2.7"},
      {"2001:DB8::1", AF_INET6, "2001:db8::1"},
      {"::1:2", AF_INET6, "::1:2"},
  };
  for (const auto& c : cases) {
    auto sa = ParseSocketAddress(c.in, 443);
    ASSERT_TRUE(sa.has_value()) << c.in;
    EXPECT_EQ(sa->family(), c.family) << c.in;
    // Socket calls take the length along with the address, so it must be that of the family's own
    // structure, not of the larger sockaddr_storage.
    EXPECT_EQ(sa->size, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << c.in;
    EXPECT_EQ(AddressText(sa->storage), c.text) << c.in;
    const in_port_t port = c.family == AF_INET
                               ? reinterpret_cast<const sockaddr_in*>(sa->get())->sin_port
                               : reinterpret_cast<const sockaddr_in6*>(sa->get())->sin6_port;
    // The port is passed in host order and stored in network order: 443 is 0x01BB, which a
    // little-endian machine would read back as 0xBB01 without ntohs.
    EXPECT_EQ(ntohs(port), 443) << c.in;
  }
  for (const std::string bad : {"", "fe80::1%eth0", "example.test", "[::1]"}) {
    EXPECT_FALSE(ParseSocketAddress(bad).has_value()) << bad;
  }
  // Zeroed storage has family AF_UNSPEC, neither IPv4 nor IPv6, so there is no address to print.
  EXPECT_EQ(AddressText(sockaddr_storage{}), "");
}

}  // namespace
}  // namespace reachmeter
