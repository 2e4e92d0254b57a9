#include "probe/icmp_socket.h"

#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/icmp6.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/would_block.h"
#include "probe/icmp_codec.h"

namespace reachmeter {

timespec RealNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// A raw socket, or where that is not allowed (no CAP_NET_RAW) an ICMP
// datagram socket, which the kernel lets the groups of
// net.ipv4.ping_group_range open.
void IcmpSocket::Open() {
  const int protocol = v6() ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  const std::string what = v6() ? "listen ip6:ipv6-icmp ::" : "listen ip4:icmp 0.0.0.0";
  fd_.Reset(::socket(family_, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (fd_) {
    kind_ = SocketKind::kRaw;
    // Every raw ICMP socket gets a copy of every ICMP message the host
    // receives; only echo replies and time exceeded reports can answer ours.
    if (v6()) {
      icmp6_filter filter{};
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
      (void)::setsockopt(fd(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
      icmp_filter filter{};
      filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_TIME_EXCEEDED));
      (void)::setsockopt(fd(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
  } else {
    const std::string raw_error = ErrnoText(errno);
    fd_.Reset(::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (!fd_) {
      error_ = Error(
          fmt::format("{}: socket: {} (raw), {} (datagram)", what, raw_error, ErrnoText(errno)));
      return;
    }
    // The kernel gives the socket its identifier on bind.
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(family_);
    socklen_t len = v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(fd(), reinterpret_cast<sockaddr*>(&local), len) != 0 ||
        ::getsockname(fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      error_ = Error(fmt::format("{}: bind: {}", what, ErrnoText(errno)));
      fd_.Reset();
      return;
    }
    datagram_id_ = ntohs(v6() ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    kind_ = SocketKind::kDatagram;
    // Time exceeded reports reach a datagram socket through its error queue.
    const int on = 1;
    if (v6()) {
      (void)::setsockopt(fd(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
      (void)::setsockopt(fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
  }
  int size = kReceiveBuffer;
  if (::setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Receive time stamps on every answer, transmit time stamps on every
  // request. Without them, times fall back to the clock around the calls.
  const int on = 1;
  (void)::setsockopt(fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  (void)::setsockopt(fd(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

int IcmpSocket::SendEcho(const SocketAddress& to, uint16_t identifier, uint16_t sequence, int ttl,
                         timespec& sent, std::chrono::steady_clock::time_point& sent_mono) {
  const auto request = v6() ? icmp_codec::EncodeEchoRequest6(identifier, sequence)
                            : icmp_codec::EncodeEchoRequest(identifier, sequence);
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  iovec iov{const_cast<uint8_t*>(request.data()), request.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.get());
  msg.msg_namelen = to.size;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (datagram()) {
    // Set on the socket: not every kernel takes it with the message here.
    if (ttl_set_ != ttl) {
      if (v6()) {
        (void)::setsockopt(fd(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
      } else {
        (void)::setsockopt(fd(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
      }
      ttl_set_ = ttl;
    }
  } else {
    // The TTL (hop limit) travels with each message: one socket serves every TTL.
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = v6() ? IPPROTO_IPV6 : IPPROTO_IP;
    cm->cmsg_type = v6() ? IPV6_HOPLIMIT : IP_TTL;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &ttl, sizeof ttl);
  }

  sent = RealNow();
  sent_mono = std::chrono::steady_clock::now();
  ssize_t rc = ::sendmsg(fd(), &msg, 0);
  if (rc < 0 && datagram() && !WouldBlock(errno) && errno != ENOBUFS) {
    // A datagram socket reports an earlier ICMP error once, on the next
    // call: that one is not this request's.
    sent = RealNow();
    sent_mono = std::chrono::steady_clock::now();
    rc = ::sendmsg(fd(), &msg, 0);
  }
  return rc < 0 ? errno : 0;
}

}  // namespace reachmeter
