#include "probe/icmp_codec.h"

#include <algorithm>

namespace reachmeter {

namespace icmp_codec {

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;
constexpr size_t kIcmpHeaderLen = 4;
constexpr size_t kEchoHeaderLen = 8;  // type, code, checksum, identifier, sequence
constexpr size_t kIPv4MinHeaderLen = 20;

uint16_t Be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// An echo request or reply carrying this identifier and sequence number.
bool IsEchoWith(std::span<const uint8_t> message, uint16_t id, uint16_t seq) {
  if (message.size() < kEchoHeaderLen) return false;
  if (message[0] != kEchoRequest && message[0] != kEchoReply) return false;
  return Be16(message, 4) == id && Be16(message, 6) == seq;
}

// An ICMPv6 echo request or reply carrying this identifier and sequence.
bool IsEchoWith6(std::span<const uint8_t> message, uint16_t id, uint16_t seq) {
  if (message.size() < kEchoHeaderLen) return false;
  if (message[0] != 128 && message[0] != 129) return false;
  return Be16(message, 4) == id && Be16(message, 6) == seq;
}

// The datagram a time exceeded report quotes. With an RFC 4884 length the
// quote ends there and the extension that follows is left out.
std::optional<std::span<const uint8_t>> QuotedDatagram(std::span<const uint8_t> message) {
  if (message.size() < kEchoHeaderLen) return std::nullopt;
  auto body = message.subspan(kEchoHeaderLen);
  const size_t len = static_cast<size_t>(message[5]) * 4;
  if (len == 0) return body;
  if (len > body.size()) return std::nullopt;
  return body.first(len);
}

constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;
constexpr uint8_t kTimeExceeded6 = 3;
constexpr uint8_t kNextHeaderICMPv6 = 58;
constexpr size_t kIPv6HeaderLen = 40;

// The echo a time exceeded report quotes, behind the quoted IPv6 header. The
// requests we send carry no extension headers. With an RFC 4884 length (in
// 8-byte words, at offset 4) the quote ends there.
std::optional<std::span<const uint8_t>> QuotedEcho6(std::span<const uint8_t> message) {
  if (message.size() < kEchoHeaderLen) return std::nullopt;
  auto quoted = message.subspan(kEchoHeaderLen);
  const size_t len = static_cast<size_t>(message[4]) * 8;
  if (len != 0) {
    if (len > quoted.size()) return std::nullopt;
    quoted = quoted.first(len);
  }
  if (quoted.size() < kIPv6HeaderLen + kEchoHeaderLen) return std::nullopt;
  if ((quoted[0] >> 4) != 6 || quoted[6] != kNextHeaderICMPv6) return std::nullopt;
  auto inner = quoted.subspan(kIPv6HeaderLen);
  if (inner[0] != kEchoRequest6 && inner[0] != kEchoReply6) return std::nullopt;
  return inner;
}

// The identifier and the sequence its payload carries, of an echo reply whose
// data are a 5-byte payload.
std::optional<EchoKey> ReplyKey(std::span<const uint8_t> message) {
  const auto data = message.subspan(kEchoHeaderLen);
  if (data.size() != 5) return std::nullopt;
  return EchoKey{Be16(message, 4), static_cast<uint16_t>(data[0] | (data[1] << 8))};
}

bool ReplyMatches(std::span<const uint8_t> message, uint16_t id, int sequence) {
  if (message.size() < kEchoHeaderLen || Be16(message, 4) != id) return false;
  // The sequence field is not compared: the payload carries the sequence.
  return std::ranges::equal(message.subspan(kEchoHeaderLen), EchoPayload(sequence));
}

}  // namespace

uint16_t Checksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

std::vector<uint8_t> EchoPayload(int sequence) {
  const auto s = static_cast<uint32_t>(sequence);
  return {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s >> 16),
          static_cast<uint8_t>(s >> 24), 'x'};
}

std::vector<uint8_t> EncodeEchoRequest(int identifier, int sequence) {
  const auto id = static_cast<uint16_t>(identifier);
  const auto seq = static_cast<uint16_t>(sequence);
  std::vector<uint8_t> msg = {kEchoRequest,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(id >> 8),
                              static_cast<uint8_t>(id),
                              static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq)};
  const auto payload = EchoPayload(sequence);
  msg.insert(msg.end(), payload.begin(), payload.end());
  const uint16_t sum = Checksum(msg);
  msg[2] = static_cast<uint8_t>(sum >> 8);
  msg[3] = static_cast<uint8_t>(sum);
  return msg;
}

std::optional<std::span<const uint8_t>> StripIPv4Header(std::span<const uint8_t> datagram) {
  if (datagram.size() < kIPv4MinHeaderLen) return std::nullopt;
  const size_t ihl = static_cast<size_t>(datagram[0] & 0x0f) * 4;
  if (ihl < kIPv4MinHeaderLen || ihl > datagram.size()) return std::nullopt;
  return datagram.subspan(ihl);
}

MatchKind Match(std::span<const uint8_t> message, int identifier, int sequence) {
  if (message.size() < kIcmpHeaderLen) return MatchKind::kNone;
  const auto id = static_cast<uint16_t>(identifier);
  const auto seq = static_cast<uint16_t>(sequence);
  switch (message[0]) {
    case kTimeExceeded: {
      auto quoted = QuotedDatagram(message);
      if (!quoted) return MatchKind::kNone;
      auto inner = StripIPv4Header(*quoted);
      if (!inner) return MatchKind::kNone;
      return IsEchoWith(*inner, id, seq) ? MatchKind::kTimeExceeded : MatchKind::kNone;
    }
    case kEchoReply: {
      if (message.size() < kEchoHeaderLen || Be16(message, 4) != id) return MatchKind::kNone;
      // The sequence field is not compared: the payload carries the sequence.
      const auto expected = EchoPayload(sequence);
      const auto data = message.subspan(kEchoHeaderLen);
      return std::ranges::equal(data, expected) ? MatchKind::kEchoReply : MatchKind::kNone;
    }
    default:
      return MatchKind::kNone;
  }
}

std::optional<EchoKey> AnswerKey(std::span<const uint8_t> message) {
  if (message.size() < kEchoHeaderLen) return std::nullopt;
  switch (message[0]) {
    case kEchoReply:
      // The sequence number travels in the payload; the header field is not
      // trusted (Match compares the payload, not the field).
      return ReplyKey(message);
    case kTimeExceeded: {
      auto quoted = QuotedDatagram(message);
      if (!quoted) return std::nullopt;
      auto inner = StripIPv4Header(*quoted);
      if (!inner || inner->size() < kEchoHeaderLen) return std::nullopt;
      if ((*inner)[0] != kEchoRequest && (*inner)[0] != kEchoReply) return std::nullopt;
      return EchoKey{Be16(*inner, 4), Be16(*inner, 6)};
    }
    default:
      return std::nullopt;
  }
}

std::optional<EchoKey> SentEchoKey(std::span<const uint8_t> frame) {
  constexpr uint8_t kProtocolICMP = 1;
  // Link-layer headers are short; the IPv4 packet runs to the end of the frame.
  for (size_t at = 0; at + kIPv4MinHeaderLen <= frame.size() && at <= 64; ++at) {
    const auto packet = frame.subspan(at);
    if ((packet[0] >> 4) != 4 || packet[9] != kProtocolICMP) continue;
    if (Be16(packet, 2) != packet.size()) continue;
    auto message = StripIPv4Header(packet);
    if (!message || message->size() < kEchoHeaderLen || (*message)[0] != kEchoRequest) continue;
    return EchoKey{Be16(*message, 4), Be16(*message, 6)};
  }
  return std::nullopt;
}

std::vector<uint8_t> EncodeEchoRequest6(int identifier, int sequence) {
  auto msg = EncodeEchoRequest(identifier, sequence);
  msg[0] = kEchoRequest6;
  msg[2] = msg[3] = 0;
  return msg;
}

MatchKind Match6(std::span<const uint8_t> message, int identifier, int sequence) {
  if (message.size() < kIcmpHeaderLen) return MatchKind::kNone;
  const auto id = static_cast<uint16_t>(identifier);
  const auto seq = static_cast<uint16_t>(sequence);
  switch (message[0]) {
    case kTimeExceeded6: {
      auto inner = QuotedEcho6(message);
      return inner && IsEchoWith6(*inner, id, seq) ? MatchKind::kTimeExceeded : MatchKind::kNone;
    }
    case kEchoReply6:
      return ReplyMatches(message, id, sequence) ? MatchKind::kEchoReply : MatchKind::kNone;
    default:
      return MatchKind::kNone;
  }
}

std::optional<EchoKey> AnswerKey6(std::span<const uint8_t> message) {
  if (message.size() < kEchoHeaderLen) return std::nullopt;
  switch (message[0]) {
    case kEchoReply6:
      return ReplyKey(message);
    case kTimeExceeded6: {
      auto inner = QuotedEcho6(message);
      if (!inner) return std::nullopt;
      return EchoKey{Be16(*inner, 4), Be16(*inner, 6)};
    }
    default:
      return std::nullopt;
  }
}

std::optional<EchoKey> SentEchoKey6(std::span<const uint8_t> frame) {
  // Link-layer headers are short; the IPv6 packet runs to the end of the frame.
  for (size_t at = 0; at + kIPv6HeaderLen + kEchoHeaderLen <= frame.size() && at <= 64; ++at) {
    const auto packet = frame.subspan(at);
    if ((packet[0] >> 4) != 6 || packet[6] != kNextHeaderICMPv6) continue;
    if (Be16(packet, 4) != packet.size() - kIPv6HeaderLen) continue;
    const auto message = packet.subspan(kIPv6HeaderLen);
    if (message[0] != kEchoRequest6) continue;
    return EchoKey{Be16(message, 4), Be16(message, 6)};
  }
  return std::nullopt;
}

}  // namespace icmp_codec

}  // namespace reachmeter
