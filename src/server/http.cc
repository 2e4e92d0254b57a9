#include "server/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace reachmeter {

namespace {

std::string SysText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ListenResult {
  int fd = -1;
  std::string error;
};

// Opens the listening socket for "host:port", with the error texts of the
// usual "listen tcp ADDR: ..." form.
ListenResult OpenListener(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return {-1, "listen tcp: address " + address + ": missing port in address"};
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return {-1, "listen tcp: address " + address + ": too many colons in address"};
  }
  bool port_ok = !port.empty() && port.size() <= 5;
  for (char c : port) port_ok = port_ok && std::isdigit(static_cast<unsigned char>(c));
  if (!port_ok || std::stoi(port) > 65535) {
    return {-1, "listen tcp: address " + port + ": invalid port"};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // No host: every address, IPv6 first so that one dual-stack socket serves both.
  int rc = getaddrinfo(host.empty() ? "::" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) rc = getaddrinfo("0.0.0.0", port.c_str(), &hints, &res);
  if (rc != 0) return {-1, "listen tcp " + address + ": lookup " + host + ": " + gai_strerror(rc)};

  ListenResult out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      out.error = "listen tcp " + address + ": socket: " + SysText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      out.error = "listen tcp " + address + ": bind: " + SysText(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      out.error = "listen tcp " + address + ": listen: " + SysText(errno);
      ::close(fd);
      continue;
    }
    out = {fd, ""};
    break;
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

void PlainError(ResponseWriter& w, std::string_view text, int code) {
  w.Header().erase(http::field::content_length);
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

std::string RequestPath(const HttpRequest& req) {
  std::string_view target(req.target().data(), req.target().size());
  // Absolute-form targets (proxies) carry scheme and authority first.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return {};
    int hi = HexValue(target[i + 1]);
    int lo = HexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct HttpServer::State {
  struct Conn {
    int fd = -1;
    bool idle = true;
  };

  Handler handler;
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool accepting = false;
  int listen_fd = -1;
  std::set<std::shared_ptr<Conn>> conns;

  void Serve(std::shared_ptr<Conn> conn);
  void Finish(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu);
    conns.erase(conn);
    cv.notify_all();
  }
};

namespace {

template <typename Stream>
void WriteAnswer(Stream& sock, const HttpRequest& req, const ResponseWriter& w, bool keep_alive,
                 boost::system::error_code& ec) {
  const auto status = static_cast<http::status>(w.status());
  auto fill = [&](auto& res) {
    for (const auto& f : w.header()) res.set(f.name_string(), f.value());
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
    res.keep_alive(keep_alive);
  };
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{status, req.version()};
    fill(res);
    res.content_length(w.body().size());
    http::write(sock, res, ec);
    return;
  }
  http::response<http::string_body> res{status, req.version()};
  fill(res);
  res.body() = w.body();
  res.prepare_payload();
  http::write(sock, res, ec);
}

}  // namespace

void HttpServer::State::Serve(std::shared_ptr<Conn> conn) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(conn->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  sock.assign(ss.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(),
              conn->fd, ec);
  if (ec) {
    Finish(conn);
    ::close(conn->fd);
    return;
  }
  boost::beast::flat_buffer buffer;
  while (true) {
    // Idle until the next request starts to arrive; Shutdown wakes us.
    if (buffer.size() == 0) {
      pollfd p{conn->fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    {
      std::lock_guard lock(mu);
      if (closing) break;
      conn->idle = false;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(16 << 20);
    http::read(sock, buffer, parser, ec);
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::connection_reset) {
      break;
    }
    if (ec) {
      ResponseWriter w;
      if (ec == http::error::header_limit) {
        PlainError(w, "431 Request Header Fields Too Large", 431);
      } else if (ec == http::error::body_limit) {
        PlainError(w, "413 Request Entity Too Large", 413);
      } else {
        PlainError(w, "400 Bad Request", 400);
      }
      HttpRequest bad;
      bad.version(11);
      boost::system::error_code wec;
      WriteAnswer(sock, bad, w, false, wec);
      break;
    }
    const HttpRequest& req = parser.get();
    ResponseWriter w;
    try {
      handler(w, req);
    } catch (...) {
      // One failing request must not take the process down with it.
      w = ResponseWriter();
      PlainError(w, "Internal Server Error", 500);
    }
    bool keep;
    {
      std::lock_guard lock(mu);
      keep = req.keep_alive() && !closing;
    }
    WriteAnswer(sock, req, w, keep, ec);
    {
      std::lock_guard lock(mu);
      conn->idle = true;
      if (closing) keep = false;
    }
    if (ec || !keep) break;
  }
  sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  // Leave the set first: once closed, the descriptor number may be reused.
  Finish(conn);
  sock.close(ec);
}

HttpServer::HttpServer(std::string address, Handler handler)
    : address_(std::move(address)), state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
}

HttpServer::~HttpServer() = default;

Status HttpServer::ListenAndServe() {
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return MakeError(kServerClosed);
  }
  ListenResult l = OpenListener(address_);
  if (l.fd < 0) return MakeError(l.error);
  {
    std::lock_guard lock(st->mu);
    if (st->closing) {
      ::close(l.fd);
      return MakeError(kServerClosed);
    }
    st->listen_fd = l.fd;
    st->accepting = true;
  }
  while (true) {
    int cfd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      int err = errno;
      std::unique_lock lock(st->mu);
      if (st->closing) {
        ::close(l.fd);
        st->listen_fd = -1;
        st->accepting = false;
        st->cv.notify_all();
        return MakeError(kServerClosed);
      }
      lock.unlock();
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: back off briefly instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    auto conn = std::make_shared<State::Conn>();
    conn->fd = cfd;
    {
      std::lock_guard lock(st->mu);
      if (st->closing) {
        ::close(cfd);
        continue;
      }
      st->conns.insert(conn);
    }
    std::thread([st, conn] { st->Serve(conn); }).detach();
  }
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto st = state_;
  std::unique_lock lock(st->mu);
  st->closing = true;
  if (st->listen_fd >= 0) ::shutdown(st->listen_fd, SHUT_RDWR);
  for (const auto& c : st->conns) {
    if (c->idle) ::shutdown(c->fd, SHUT_RDWR);
  }
  bool done = st->cv.wait_until(lock, deadline, [&] { return st->conns.empty() && !st->accepting; });
  if (!done) return MakeError("context deadline exceeded");
  return {};
}

}  // namespace reachmeter
