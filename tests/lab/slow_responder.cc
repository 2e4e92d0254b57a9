// Answers ICMP echo requests after a fixed delay, for the network lab's slow
// target (the kernel's own echo is turned off in its namespace).
//
//   lab_slow_responder DELAY_MS READY_FILE
//
// Creates READY_FILE once its raw socket is open; runs until SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <vector>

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
  std::vector<uint8_t> reply;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DELAY_MS READY_FILE\n", argv[0]);
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoi(argv[1]));

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  { std::ofstream(argv[2]) << "ready\n"; }

  // Constant delay: replies fall due in arrival order.
  std::deque<Pending> pending;
  std::vector<uint8_t> buf(65536);
  while (!stop) {
    int wait_ms = -1;
    if (!pending.empty()) {
      const auto left = pending.front().due - Clock::now();
      wait_ms = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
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
          std::vector<uint8_t> reply(buf.begin() + static_cast<std::ptrdiff_t>(ihl),
                                     buf.begin() + n);
          reply[0] = 0;  // echo reply, same identifier, sequence and data
          reply[2] = reply[3] = 0;
          const uint16_t sum = Checksum(reply);
          reply[2] = static_cast<uint8_t>(sum >> 8);
          reply[3] = static_cast<uint8_t>(sum);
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
