#include "probe/icmp.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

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

}  // namespace icmp_codec

namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Owns one raw socket; closed on every way out.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes; false on
// time-out, an errno on failure.
Result<bool> WaitReady(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd p{fd, events, 0};
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return MakeError("poll: " + ErrnoText(errno));
  }
}

// Every raw ICMP socket gets a copy of every ICMP message the host receives.
// With many exchanges in flight, the others' answers can fill a socket's
// receive buffer (a thread that waits for a CPU reads nothing), and the kernel
// then drops the socket's own answer. The filter lets through only echo
// replies and time exceeded reports that carry this exchange's identifier and
// sequence number (Match still checks the rest); what was queued before it
// was attached is read away before the request goes out.
void KeepOnlyOwnAnswers(int fd, int identifier, int sequence) {
  const auto id = static_cast<uint16_t>(identifier);
  const auto seq = static_cast<uint16_t>(sequence);
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),        // X = IP header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),         // ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4),  // echo reply?
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),         // its identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 13),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 6),  // its sequence number
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seq, 10, 11),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 11, 0, 10),  // time exceeded?
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),           // quoted IP header:
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),       //   its length
      BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),  //   plus the outer one
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 8 + 4),  // quoted identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 8 + 6),  // quoted sequence number
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seq, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffff),  // keep
      BPF_STMT(BPF_RET | BPF_K, 0),       // drop
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  // Without the filter the exchange still works, only less well under load.
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
  // Nothing queued yet can answer a request not yet sent. Bounded, in case
  // the filter is missing and messages keep coming.
  std::array<uint8_t, 64> scratch;
  for (int i = 0; i < 4096; ++i) {
    if (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT | MSG_TRUNC) < 0) break;
  }
}

}  // namespace

Result<IcmpResult> Icmp(const std::string& destination, int ttl, int identifier, Duration timeout,
                        int sequence) {
  in_addr dst{};
  if (inet_pton(AF_INET, destination.c_str(), &dst) != 1) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, destination.c_str(), &v6) != 1) {
      return Errorf("destination ip: {} is invalid", destination);
    }
    // Only IPv4 is probed; an IPv4-mapped address is probed as IPv4.
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return IcmpResult{};
    std::memcpy(&dst, &v6.s6_addr[12], sizeof dst);
  }
  char dst_text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &dst, dst_text, sizeof dst_text);

  const auto start = Clock::now();

  Socket sock(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
  if (sock.fd() < 0) return MakeError("listen ip4:icmp 0.0.0.0: socket: " + ErrnoText(errno));

  KeepOnlyOwnAnswers(sock.fd(), identifier, sequence);

  if (::setsockopt(sock.fd(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    return MakeError("setsockopt: " + ErrnoText(errno));
  }

  // One deadline bounds the send and every read.
  const auto deadline = Clock::now() + timeout;

  const auto request = icmp_codec::EncodeEchoRequest(identifier, sequence);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = dst;
  const std::string write_ctx = fmt::format("write ip4 0.0.0.0->{}: ", dst_text);
  while (true) {
    auto ready = WaitReady(sock.fd(), POLLOUT, deadline);
    if (!ready) return MakeError(write_ctx + ready.error().message);
    if (!*ready) return MakeError(write_ctx + "i/o timeout");
    const ssize_t n = ::sendto(sock.fd(), request.data(), request.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) break;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return MakeError(write_ctx + "sendto: " + ErrnoText(errno));
  }

  std::array<uint8_t, 1500> buf;
  while (true) {
    auto ready = WaitReady(sock.fd(), POLLIN, deadline);
    if (!ready) return MakeError("read ip4 0.0.0.0: " + ready.error().message);
    if (!*ready) return MakeError("read ip4 0.0.0.0: i/o timeout");
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(sock.fd(), buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return MakeError("read ip4 0.0.0.0: recvfrom: " + ErrnoText(errno));
    }
    if (n == 0) continue;
    auto message = icmp_codec::StripIPv4Header(std::span<const uint8_t>(buf.data(), n));
    if (!message) continue;
    const auto kind = icmp_codec::Match(*message, identifier, sequence);
    if (kind == icmp_codec::MatchKind::kNone) continue;
    // Every raw socket sees every echo reply on the host: only the
    // destination's own reply is ours. Time exceeded reports come from routers.
    if (kind == icmp_codec::MatchKind::kEchoReply && from.sin_addr.s_addr != dst.s_addr) continue;
    char peer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
    return IcmpResult{true, peer, std::chrono::duration_cast<Duration>(Clock::now() - start)};
  }
}

}  // namespace reachmeter
