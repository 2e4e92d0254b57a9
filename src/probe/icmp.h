#pragma once

// One ICMP echo exchange over a raw ICMPv4 socket, and its codec.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace reachmeter {

struct IcmpResult {
  bool Success = false;
  std::string PeerAddr;
  Duration Elapsed{0};
};

// Sends one echo request to `destination` (an IP literal) with the given TTL,
// identifier and sequence number, and waits up to `timeout` for its echo reply
// or a time exceeded report quoting it. Non-IPv4 destinations return at once
// with Success false and no error.
Result<IcmpResult> Icmp(const std::string& destination, int ttl, int identifier, Duration timeout,
                        int sequence);

namespace icmp_codec {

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

}  // namespace icmp_codec

}  // namespace reachmeter
