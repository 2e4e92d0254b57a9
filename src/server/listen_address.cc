/*
 * Turns a "host:port" text into a listening TCP socket. The text is split and checked first, so a
 * malformed address fails before any lookup; then the resolved addresses are tried in turn, and
 * the first that can be bound and listened on is returned.
 */
#include "server/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>

namespace reachmeter {

Result<UniqueFd> OpenListeningSocket(const std::string& address) {
  // The last colon separates the port: "[::1]:9115" gives "[::1]" and "9115", and ":9115" gives an
  // empty host. A bare "::1:9115" leaves "::1" as host, which the bracket check below refuses.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return MakeError("listening on " + address + ": no port given");
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return MakeError("listening on " + address + ": an IPv6 host goes in brackets");
  }
  // Five digits at most keep std::stoi within int (99999 at worst), and it runs only once the text
  // is known to be all digits.
  bool port_ok = !port.empty() && port.size() <= 5;
  for (char c : port) port_ok = port_ok && std::isdigit(static_cast<unsigned char>(c));
  if (!port_ok || std::stoi(port) > 65535) {
    return MakeError("listening on " + address + ": the port is not a number from 0 to 65535");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // No host: every address, IPv6 first so that one dual-stack socket serves both.
  int rc = getaddrinfo(host.empty() ? "::" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) rc = getaddrinfo("0.0.0.0", port.c_str(), &hints, &res);
  if (rc != 0) {
    return MakeError("listening on " + address + ": cannot resolve " + host + ": " +
                     gai_strerror(rc));
  }

  // Holds the latest failure only, so when every address fails the caller sees the reason for the
  // last one tried.
  std::string error;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      error = "listening on " + address + ": opening a socket: " + ErrnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      error = "listening on " + address + ": binding: " + ErrnoText(errno);
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      error = "listening on " + address + ": " + ErrnoText(errno);
      continue;
    }
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return MakeError(error);
}

}  // namespace reachmeter
