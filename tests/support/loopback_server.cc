/*
 * Two loopback sockets on ports the kernel picks. The server binds, listens and reads its port
 * back in the constructor, then a single thread handles connections one after another until the
 * destructor shuts the listener down and joins it. The refusing socket stops after the bind.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace reachmeter::testing {

LoopbackServer::LoopbackServer(std::string reply, int backlog) : reply_(std::move(reply)) {
  fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so bind picks a free port and getsockname writes it back
  // into addr.
  socklen_t len = sizeof addr;
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd_.get(), backlog) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // port_ stays 0 and no thread starts, hence the joinable() check in the destructor.
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Shutting the listener down wakes the blocked accept, which ends the loop.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::Serve() {
  while (true) {
    const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // An interrupting signal or a client that gave up early must not end the server.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!reply_.empty()) {
      // One request, one answer; the request is read up to its blank line.
      std::string req;
      char buf[2048];
      // The blank line may arrive split over two reads, so the search covers everything gathered
      // so far.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

RefusingPort::RefusingPort() {
  fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

RefusingPort::~RefusingPort() = default;

}  // namespace reachmeter::testing
