#pragma once

// One ICMP socket of an address family, as the probing engine uses it: a
// raw socket where that is allowed, otherwise an ICMP datagram socket
// ("ping socket"), with kernel time stamps on what it sends and receives.

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/error.h"
#include "common/fd.h"
#include "probe/ip_address.h"

namespace reachmeter {

// Raw sockets need CAP_NET_RAW; ICMP datagram sockets are open to the
// groups of net.ipv4.ping_group_range.
enum class SocketKind { kNone, kRaw, kDatagram };

// The wall clock, which the kernel's time stamps are taken on.
timespec RealNow();

class IcmpSocket {
 public:
  // Room for the answers of a whole burst, also while the loop is busy.
  static constexpr int kReceiveBuffer = 8 << 20;

  // A socket of `family` (AF_INET, AF_INET6), not open yet.
  explicit IcmpSocket(int family) : family_(family) {}
  IcmpSocket(const IcmpSocket&) = delete;
  IcmpSocket& operator=(const IcmpSocket&) = delete;

  int family() const { return family_; }
  bool v6() const { return family_ == AF_INET6; }
  int fd() const { return fd_.get(); }
  SocketKind kind() const { return kind_; }
  bool datagram() const { return kind_ == SocketKind::kDatagram; }
  // The identifier the kernel gave a datagram socket: every request of the
  // socket carries it, and only its answers come back with it.
  uint16_t datagram_id() const { return datagram_id_; }

  // Why exchanges on the socket cannot run, if they cannot.
  const std::optional<Error>& error() const { return error_; }
  void Fail(Error error) { error_ = std::move(error); }

  // Opens the socket in the calling thread's network namespace; error()
  // says why when none could be opened.
  void Open();

  // Sends one echo request to `to` with the TTL (hop limit). `sent` and
  // `sent_mono` get the clocks read right before the send. 0 when it went,
  // otherwise the errno of the send.
  int SendEcho(const SocketAddress& to, uint16_t identifier, uint16_t sequence, int ttl,
               timespec& sent, std::chrono::steady_clock::time_point& sent_mono);

 private:
  int family_;
  UniqueFd fd_;
  SocketKind kind_ = SocketKind::kNone;
  uint16_t datagram_id_ = 0;
  int ttl_set_ = -1;  // the TTL last set on a datagram socket
  std::optional<Error> error_;
};

}  // namespace reachmeter
