#include "probe/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace reachmeter {

namespace {

// Only a plain decimal 1..65535: no sign, no service name.
std::optional<uint16_t> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The socket address of an IP literal with `port`; nullopt when the text is
// not an address.
std::optional<sockaddr_storage> SocketAddress(const std::string& ip, uint16_t port,
                                              socklen_t& len) {
  sockaddr_storage ss{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return ss;
  }
  ss = {};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return ss;
  }
  return std::nullopt;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

PortTestResult PortTest(const std::string& /*host*/, const std::string& address,
                        const std::string& port, const std::string& source_ip, Duration timeout) {
  using Clock = std::chrono::steady_clock;
  auto port_number = ParsePort(port);
  if (!port_number) return {};
  socklen_t dest_len = 0;
  auto dest = SocketAddress(address, *port_number, dest_len);
  if (!dest) return {};

  Fd sock(socket(dest->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return {};

  if (!source_ip.empty()) {
    socklen_t src_len = 0;
    auto src = SocketAddress(source_ip, 0, src_len);
    if (!src || src->ss_family != dest->ss_family) return {};
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&*src), src_len) != 0) return {};
  }

  const auto start = Clock::now();
  const auto deadline = start + timeout;
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&*dest), dest_len) != 0) {
    if (errno != EINPROGRESS) return {};
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return {};
      pollfd pfd{sock.get(), POLLOUT, 0};
      int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return {};
      break;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return {};
  }
  return PortTestResult{true, Clock::now() - start};
}

}  // namespace reachmeter
