#pragma once

// The ICMPv4 echo codec: pure functions from bytes to bytes or matches, so
// that they can be tested and fuzzed without a socket.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace reachmeter::icmp_codec {

// The 13-byte echo request: type 8, code 0, checksum, identifier and sequence
// (big-endian, low 16 bits), then the sequence's low 32 bits little-endian and 'x'.
std::vector<uint8_t> EncodeEchoRequest(int identifier, int sequence);

// The 5-byte payload built from a sequence number.
std::vector<uint8_t> EchoPayload(int sequence);

// RFC 1071 Internet checksum.
uint16_t Checksum(std::span<const uint8_t> bytes);

enum class MatchKind { kNone, kEchoReply, kTimeExceeded };

// Whether an ICMP message (without IP header) answers the request with this
// identifier and sequence: an echo reply carrying the expected payload and
// identifier, or a time exceeded report quoting an echo with both.
MatchKind Match(std::span<const uint8_t> message, int identifier, int sequence);

// Strips the IPv4 header from a datagram as a raw socket delivers it; nullopt
// when the header is malformed.
std::optional<std::span<const uint8_t>> StripIPv4Header(std::span<const uint8_t> datagram);

struct EchoKey {
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  bool operator==(const EchoKey&) const = default;
};

// The request an ICMP message (without IP header) may answer, so that one
// socket can hand answers to many exchanges: an echo reply's identifier with
// the sequence its payload carries, or the identifier and sequence that a
// time exceeded report quotes. nullopt for anything else. Match confirms.
std::optional<EchoKey> AnswerKey(std::span<const uint8_t> message);

// The echo request inside a frame that the kernel loops back with a transmit
// time stamp: the IPv4 packet ends the frame, behind a link-layer header of
// unknown length. nullopt when no ICMP echo request is found.
std::optional<EchoKey> SentEchoKey(std::span<const uint8_t> frame);

// ICMPv6: the same echo, with type 128 and 129, time exceeded type 3, and an
// IPv6 header in quotes. A raw ICMPv6 socket delivers messages without the
// IPv6 header and fills in the checksum itself, which covers a pseudo-header
// of addresses only the kernel knows for sure.

// The 13-byte echo request, checksum left zero.
std::vector<uint8_t> EncodeEchoRequest6(int identifier, int sequence);
MatchKind Match6(std::span<const uint8_t> message, int identifier, int sequence);
std::optional<EchoKey> AnswerKey6(std::span<const uint8_t> message);
std::optional<EchoKey> SentEchoKey6(std::span<const uint8_t> frame);

}  // namespace reachmeter::icmp_codec
