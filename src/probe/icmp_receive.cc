#include "probe/icmp_receive.h"

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "common/would_block.h"

namespace reachmeter {

namespace {

// Reads stop after this many messages so that timers and posted work get
// their turn; the socket stays readable and the loop comes back to it.
constexpr int kReadBatch = 256;

// Room for the largest message an answer can be on Ethernet.
using Buffer = std::array<uint8_t, 1500>;
// Room for the control messages of one read: time stamps and an error.
using Control = std::array<char, 512>;

msghdr MessageOf(iovec& iov, std::span<char> control) {
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  return msg;
}

// An ICMP error for one of a datagram socket's requests, from its error
// queue: `quoted` is the request as sent. Only time exceeded reports answer.
std::optional<EchoAnswer> ErrorReportAnswer(const IcmpSocket& socket, const sock_extended_err& ee,
                                            std::span<const uint8_t> quoted, timespec received) {
  const bool time_exceeded =
      socket.v6() ? ee.ee_type == ICMP6_TIME_EXCEEDED : ee.ee_type == ICMP_TIME_EXCEEDED;
  if (!time_exceeded || quoted.size() < 8) return std::nullopt;
  if (quoted[0] != (socket.v6() ? ICMP6_ECHO_REQUEST : ICMP_ECHO)) return std::nullopt;
  EchoAnswer answer;
  answer.key.identifier = static_cast<uint16_t>((quoted[4] << 8) | quoted[5]);
  answer.key.sequence = static_cast<uint16_t>((quoted[6] << 8) | quoted[7]);
  answer.kind = MatchKind::kTimeExceeded;
  answer.received = received;
  // The router that reported it.
  const sockaddr* from = SO_EE_OFFENDER(&ee);
  if (from->sa_family == AF_INET) {
    std::memcpy(&answer.from, from, sizeof(sockaddr_in));
  } else if (from->sa_family == AF_INET6) {
    std::memcpy(&answer.from, from, sizeof(sockaddr_in6));
  } else {
    return std::nullopt;
  }
  return answer;
}

}  // namespace

void ReadErrorQueue(const IcmpSocket& socket, const OnSentStamp& on_sent,
                    const OnEchoAnswer& on_answer) {
  Buffer buf;
  alignas(cmsghdr) Control control;
  for (int i = 0; i < kReadBatch; ++i) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg = MessageOf(iov, control);
    const ssize_t n = ::recvmsg(socket.fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return;
    timespec stamp{};     // a transmit stamp: the first of the three the kernel hands over
    timespec received{};  // when an ICMP error arrived
    const sock_extended_err* ee = nullptr;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPING) {
        std::memcpy(&stamp, CMSG_DATA(cm), sizeof stamp);
      } else if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPNS) {
        std::memcpy(&received, CMSG_DATA(cm), sizeof received);
      } else if ((cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR) ||
                 (cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IPV6_RECVERR)) {
        ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(cm));
      }
    }
    const std::span<const uint8_t> data(buf.data(), static_cast<size_t>(n));
    if (ee != nullptr &&
        (ee->ee_origin == SO_EE_ORIGIN_ICMP || ee->ee_origin == SO_EE_ORIGIN_ICMP6)) {
      if (auto answer = ErrorReportAnswer(socket, *ee, data, received)) on_answer(*answer);
      continue;
    }
    if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) continue;
    auto key = socket.v6() ? icmp_codec::SentEchoKey6(data) : icmp_codec::SentEchoKey(data);
    if (key) on_sent(SentStamp{*key, stamp});
  }
}

void ReadAnswers(const IcmpSocket& socket, const OnEchoAnswer& on_answer) {
  Buffer buf;
  alignas(cmsghdr) Control control;
  for (int i = 0; i < kReadBatch; ++i) {
    EchoAnswer answer;
    iovec iov{buf.data(), buf.size()};
    msghdr msg = MessageOf(iov, control);
    msg.msg_name = &answer.from;
    msg.msg_namelen = sizeof answer.from;
    const ssize_t n = ::recvmsg(socket.fd(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (WouldBlock(errno)) return;
      continue;  // a datagram socket's pending error, reported once
    }
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPNS) {
        std::memcpy(&answer.received, CMSG_DATA(cm), sizeof answer.received);
      }
    }

    // IPv4 raw sockets deliver the IP header; IPv6 and datagram sockets do not.
    const std::span<const uint8_t> datagram(buf.data(), static_cast<size_t>(n));
    auto message = socket.v6() || socket.datagram() ? std::optional(datagram)
                                                    : icmp_codec::StripIPv4Header(datagram);
    if (!message) continue;
    auto key = socket.v6() ? icmp_codec::AnswerKey6(*message) : icmp_codec::AnswerKey(*message);
    if (!key) continue;
    answer.key = *key;
    answer.kind = socket.v6() ? icmp_codec::Match6(*message, key->identifier, key->sequence)
                              : icmp_codec::Match(*message, key->identifier, key->sequence);
    if (answer.kind == MatchKind::kNone) continue;
    on_answer(answer);
  }
}

}  // namespace reachmeter
