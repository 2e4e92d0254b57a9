#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "probe/icmp_id.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {

using icmp_codec::MatchKind;
using Bytes = std::vector<uint8_t>;

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Echo(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data) {
  Bytes m = {type,
             0,
             0,
             0,
             static_cast<uint8_t>(id >> 8),
             static_cast<uint8_t>(id),
             static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq)};
  return Cat(m, data);
}

// An IPv4 header of `ihl` 32-bit words (options zero-filled).
Bytes IPv4Header(int ihl) {
  Bytes h(static_cast<size_t>(ihl) * 4, 0);
  h[0] = static_cast<uint8_t>(0x40 | ihl);
  h[9] = 1;  // ICMP
  return h;
}

// An ICMP error of `type` quoting `quoted`; `rfc4884_words` sets the length
// field that separates the quote from an extension.
Bytes Report(uint8_t type, const Bytes& quoted, uint8_t rfc4884_words = 0) {
  Bytes m = {type, 0, 0, 0, 0, rfc4884_words, 0, 0};
  return Cat(m, quoted);
}

TEST(IcmpCodec, EncodesEchoRequest) {
  const Bytes req = icmp_codec::EncodeEchoRequest(0x1234, 258);
  ASSERT_EQ(req.size(), 13u);
  EXPECT_EQ(req[0], 8);
  EXPECT_EQ(req[1], 0);
  EXPECT_EQ(req[4], 0x12);
  EXPECT_EQ(req[5], 0x34);
  EXPECT_EQ(req[6], 0x01);
  EXPECT_EQ(req[7], 0x02);
  EXPECT_EQ(Bytes(req.begin() + 8, req.end()), (Bytes{0x02, 0x01, 0x00, 0x00, 0x78}));
  EXPECT_EQ(icmp_codec::EchoPayload(258), (Bytes{0x02, 0x01, 0x00, 0x00, 0x78}));
  // A correct Internet checksum makes the whole message sum to zero.
  EXPECT_EQ(icmp_codec::Checksum(req), 0);
  // Only the low 16 bits of identifier and sequence go into the header.
  const Bytes wide = icmp_codec::EncodeEchoRequest(0x10001, 0x10002);
  EXPECT_EQ(wide[5], 0x01);
  EXPECT_EQ(wide[7], 0x02);
  EXPECT_EQ(wide[10], 0x01);  // but the payload keeps 32 bits
  EXPECT_EQ(icmp_codec::Checksum(wide), 0);
}

TEST(IcmpCodec, ChecksumKnownValues) {
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; the checksum is its complement.
  EXPECT_EQ(icmp_codec::Checksum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}),
            static_cast<uint16_t>(~0xddf2));
  // An odd trailing byte counts as the high byte of a word.
  EXPECT_EQ(icmp_codec::Checksum(Bytes{0x01}), static_cast<uint16_t>(~0x0100));
  EXPECT_EQ(icmp_codec::Checksum(Bytes{}), 0xffff);
}

TEST(IcmpCodec, Match) {
  constexpr uint16_t kId = 77;
  constexpr uint16_t kSeq = 5;
  const Bytes payload = icmp_codec::EchoPayload(kSeq);
  const Bytes request = icmp_codec::EncodeEchoRequest(kId, kSeq);
  const Bytes quoted = Cat(IPv4Header(5), request);
  Bytes long_ihl = quoted;
  long_ihl[0] = 0x4f;  // 60-byte header announced, 33 bytes present
  struct Case {
    const char* name;
    Bytes message;
    MatchKind want;
  };
  const Case cases[] = {
      {"echo reply", Echo(0, kId, kSeq, payload), MatchKind::kEchoReply},
      // The sequence field is not compared; the payload carries the sequence.
      {"echo reply, odd sequence field", Echo(0, kId, 999, payload), MatchKind::kEchoReply},
      {"late reply with another sequence's payload",
       Echo(0, kId, kSeq - 1, icmp_codec::EchoPayload(kSeq - 1)), MatchKind::kNone},
      {"echo reply, other identifier", Echo(0, kId + 1, kSeq, payload), MatchKind::kNone},
      {"echo reply, payload too long", Echo(0, kId, kSeq, Cat(payload, {0})), MatchKind::kNone},
      {"echo reply, payload too short",
       Echo(0, kId, kSeq, Bytes(payload.begin(), payload.end() - 1)), MatchKind::kNone},
      {"own echo request seen on loopback", request, MatchKind::kNone},
      {"time exceeded", Report(11, quoted), MatchKind::kTimeExceeded},
      {"time exceeded, quote with IP options", Report(11, Cat(IPv4Header(7), request)),
       MatchKind::kTimeExceeded},
      {"time exceeded, only 8 quoted bytes",
       Report(11, Cat(IPv4Header(5), Bytes(request.begin(), request.begin() + 8))),
       MatchKind::kTimeExceeded},
      {"time exceeded quoting a reply", Report(11, Cat(IPv4Header(5), Echo(0, kId, kSeq, {}))),
       MatchKind::kTimeExceeded},
      {"time exceeded quoting another sequence",
       Report(11, Cat(IPv4Header(5), icmp_codec::EncodeEchoRequest(kId, kSeq + 1))),
       MatchKind::kNone},
      {"time exceeded quoting another identifier",
       Report(11, Cat(IPv4Header(5), icmp_codec::EncodeEchoRequest(kId + 1, kSeq))),
       MatchKind::kNone},
      {"time exceeded with RFC 4884 extension",
       Report(11, Cat(Cat(IPv4Header(5), Cat(request, Bytes(128 - 20 - 13, 0))), Bytes(16, 0xee)),
              128 / 4),
       MatchKind::kTimeExceeded},
      {"time exceeded, RFC 4884 length beyond the message", Report(11, quoted, 200),
       MatchKind::kNone},
      {"destination unreachable quoting the request", Report(3, quoted), MatchKind::kNone},
      {"time exceeded, quoted header truncated",
       Report(11, Bytes(quoted.begin(), quoted.begin() + 19)), MatchKind::kNone},
      {"time exceeded, IHL beyond the quote", Report(11, long_ihl), MatchKind::kNone},
      {"time exceeded, inner echo truncated",
       Report(11, Cat(IPv4Header(5), Bytes(request.begin(), request.begin() + 7))),
       MatchKind::kNone},
      {"time exceeded without quote", Bytes{11, 0, 0, 0, 0, 0, 0, 0}, MatchKind::kNone},
      {"three bytes", Bytes{0, 0, 0}, MatchKind::kNone},
      {"empty", Bytes{}, MatchKind::kNone},
      {"echo reply header only", Bytes{0, 0, 0, 0, 0, kId, 0, kSeq}, MatchKind::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icmp_codec::Match(c.message, kId, kSeq), c.want) << c.name;
  }
}

TEST(IcmpCodec, StripIPv4Header) {
  const Bytes body = {1, 2, 3};
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<size_t> want_offset;
  };
  Bytes ihl_short = Cat(IPv4Header(5), body);
  ihl_short[0] = 0x44;  // a header length below the minimum cannot be a real header
  Bytes ihl_long = Cat(IPv4Header(5), body);
  ihl_long[0] = 0x46;  // 24 bytes announced, 23 present
  const Case cases[] = {
      {"plain header", Cat(IPv4Header(5), body), 20},
      {"header with options", Cat(IPv4Header(6), body), 24},
      {"header alone", IPv4Header(5), 20},
      {"19 bytes", Bytes(19, 0x45), std::nullopt},
      {"IHL below 5", ihl_short, std::nullopt},
      {"IHL beyond the datagram", ihl_long, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = icmp_codec::StripIPv4Header(c.datagram);
    ASSERT_EQ(got.has_value(), c.want_offset.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->data(), c.datagram.data() + *c.want_offset) << c.name;
      EXPECT_EQ(got->size(), c.datagram.size() - *c.want_offset) << c.name;
    }
  }
}

TEST(Icmp, RejectsNonLiteralsAndAnswersBothFamilies) {
  auto bad = testing::EchoAndWait("example.invalid", 64, 1, std::chrono::seconds(1), 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "destination ip: example.invalid is invalid");

  auto zone = testing::EchoAndWait("fe80::1%lo", 64, 1, std::chrono::seconds(1), 0);
  ASSERT_FALSE(zone.has_value());
  EXPECT_EQ(zone.error().message, "destination ip: fe80::1%lo is invalid");

  // Loopback answers in either family.
  for (const char* address : {"127.0.0.1", "::1"}) {
    auto r = testing::EchoAndWait(address, 64, ProcessIcmpID().Get(), std::chrono::seconds(1), 0);
    ASSERT_TRUE(r.has_value()) << address << ": " << r.error().message;
    EXPECT_EQ(r->Matched, MatchKind::kEchoReply) << address;
    EXPECT_EQ(r->PeerAddr, address);
    EXPECT_GT(r->Elapsed, Duration(0)) << address;
  }
}

}  // namespace
}  // namespace reachmeter
