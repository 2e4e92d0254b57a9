// Answers ICMP echo requests from user space, for the network lab's nodes
// whose kernel echo is turned off: the slow target (every answer after a
// fixed delay) and the target that answers from another address.
//
//   lab_slow_responder [--source ADDR] DELAY_MS READY_FILE
//
// Every echo request that reaches the namespace is answered DELAY_MS
// milliseconds after it arrived, with the same identifier, sequence number
// and data. With --source, replies carry ADDR as their source address
// whatever address the request was sent to (the IP header is written here),
// as a host does that answers for an address from one of its others.
//
// Creates READY_FILE once its raw socket is open; runs until SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/wait.h"

namespace {

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

uint16_t Checksum(const std::vector<uint8_t>& b) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>((b[i] << 8) | b[i + 1]);
  if (i < b.size()) sum += static_cast<uint32_t>(b[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

using Clock = std::chrono::steady_clock;

struct Pending {
  Clock::time_point due;
  sockaddr_in to;
  std::vector<uint8_t> reply;  // the ICMP message, or the whole datagram with --source
};

int Usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--source ADDR] DELAY_MS READY_FILE\n", self);
  return 2;
}

// The echo reply to `request` (an ICMP echo request message).
std::vector<uint8_t> EchoReply(const uint8_t* request, size_t size) {
  std::vector<uint8_t> reply(request, request + size);
  reply.at(0) = 0;  // echo reply, same identifier, sequence and data
  reply.at(2) = reply.at(3) = 0;
  const uint16_t sum = Checksum(reply);
  reply[2] = static_cast<uint8_t>(sum >> 8);
  reply[3] = static_cast<uint8_t>(sum);
  return reply;
}

// `icmp` behind an IPv4 header from `source` to `to`. The kernel fills in the
// total length, the identification and the header checksum.
std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& icmp, in_addr source, in_addr to) {
  std::vector<uint8_t> datagram(20, 0);
  datagram[0] = 0x45;
  datagram[8] = 64;  // TTL
  datagram[9] = IPPROTO_ICMP;
  std::memcpy(&datagram[12], &source, 4);
  std::memcpy(&datagram[16], &to, 4);
  datagram.insert(datagram.end(), icmp.begin(), icmp.end());
  return datagram;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<in_addr> source;
  int arg = 1;
  if (arg < argc && std::string(argv[arg]) == "--source") {
    in_addr a{};
    if (arg + 1 >= argc || inet_pton(AF_INET, argv[arg + 1], &a) != 1) return Usage(argv[0]);
    source = a;
    arg += 2;
  }
  if (argc - arg != 2) return Usage(argv[0]);
  const auto delay = std::chrono::milliseconds(std::atoi(argv[arg]));
  const char* ready_file = argv[arg + 1];

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  if (source) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
      std::perror("setsockopt IP_HDRINCL");
      return 1;
    }
  }
  { std::ofstream(ready_file) << "ready\n"; }

  // Constant delay: replies fall due in arrival order.
  std::deque<Pending> pending;
  std::vector<uint8_t> buf(65536);
  while (!stop) {
    const int wait_ms = pending.empty() ? -1 : reachmeter::PollTimeoutMs(pending.front().due);
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) {
      std::perror("poll");
      return 1;
    }
    if (r > 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 20) {
        const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
        if (ihl >= 20 && static_cast<size_t>(n) >= ihl + 8 && buf[ihl] == 8 && buf[ihl + 1] == 0) {
          auto reply = EchoReply(buf.data() + ihl, static_cast<size_t>(n) - ihl);
          if (source) reply = WithHeader(reply, *source, from.sin_addr);
          pending.push_back({Clock::now() + delay, from, std::move(reply)});
        }
      }
    }
    while (!pending.empty() && pending.front().due <= Clock::now()) {
      const auto& next = pending.front();
      ::sendto(fd, next.reply.data(), next.reply.size(), 0,
               reinterpret_cast<const sockaddr*>(&next.to), sizeof next.to);
      pending.pop_front();
    }
  }
  ::close(fd);
  return 0;
}
