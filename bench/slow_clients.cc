// Hostile clients for bench/hardening_bench.sh, on loopback, plain sockets:
//
//   slow_clients half PORT CONNECTIONS SECONDS
//     keeps CONNECTIONS connections to 127.0.0.1:PORT open, each having sent
//     half a request line; a connection the server closes is opened again.
//   slow_clients wrongpw PORT PER_SECOND SECONDS BASE64_CREDENTIALS
//     sends PER_SECOND requests for /metrics a second, each on a connection of
//     its own, with the given (wrong) basic-auth credentials, and counts the
//     answers' status codes.
//
// Both stop by themselves after SECONDS and print one summary line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Conn {
  std::string out;    // bytes still to send
  std::string in;     // bytes received
  bool sent = false;  // the whole of `out` went out
};

class Loop {
 public:
  Loop() : ep_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~Loop() {
    for (auto& [fd, c] : conns_) close(fd);
    close(ep_);
  }

  bool Open(int port, std::string out) {
    int fd = Connect(port);
    if (fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    conns_[fd].out = std::move(out);
    ++opened_;
    return true;
  }

  // Waits up to TIMEOUT_MS; calls on_closed(conn) for each connection that
  // ended (closed by the server or failed), after closing it.
  template <class F>
  void Poll(int timeout_ms, F&& on_closed) {
    epoll_event evs[256];
    int n = epoll_wait(ep_, evs, 256, timeout_ms);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Conn& c = it->second;
      bool done = (evs[i].events & (EPOLLERR | EPOLLHUP)) != 0;
      if (!done && (evs[i].events & EPOLLOUT) && !c.sent) {
        ssize_t w = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w > 0) c.out.erase(0, static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN) done = true;
        if (c.out.empty()) {
          c.sent = true;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.fd = fd;
          epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
        }
      }
      if (!done && (evs[i].events & (EPOLLIN | EPOLLRDHUP))) {
        char buf[4096];
        for (;;) {
          ssize_t r = recv(fd, buf, sizeof buf, 0);
          if (r > 0) {
            c.in.append(buf, static_cast<size_t>(r));
            continue;
          }
          if (r == 0 || errno != EAGAIN) done = true;
          break;
        }
      }
      if (done) {
        Conn ended = std::move(c);
        conns_.erase(it);
        close(fd);
        on_closed(ended);
      }
    }
  }

  size_t open_now() const { return conns_.size(); }
  long opened() const { return opened_; }

 private:
  int ep_;
  std::unordered_map<int, Conn> conns_;
  long opened_ = 0;
};

int Usage() {
  std::fprintf(stderr,
               "usage: slow_clients half PORT CONNECTIONS SECONDS\n"
               "       slow_clients wrongpw PORT PER_SECOND SECONDS BASE64_CREDENTIALS\n");
  return 2;
}

int Half(int port, int connections, int seconds) {
  const std::string half = "GET /metr";
  Loop loop;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  long closed_by_server = 0, failed = 0;
  size_t max_open = 0;
  while (Clock::now() < end) {
    while (loop.open_now() < static_cast<size_t>(connections)) {
      if (!loop.Open(port, half)) {
        ++failed;
        break;
      }
    }
    if (loop.open_now() > max_open) max_open = loop.open_now();
    loop.Poll(50, [&](const Conn&) { ++closed_by_server; });
  }
  std::printf("half: %ld connections opened, %ld closed by the server, %ld failed to open, "
              "at most %zu open at once\n",
              loop.opened(), closed_by_server, failed, max_open);
  return 0;
}

int WrongPassword(int port, int per_second, int seconds, const std::string& credentials) {
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Basic " + credentials +
                              "\r\nConnection: close\r\n\r\n";
  Loop loop;
  std::map<std::string, long> statuses;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / per_second);
  auto next = start;
  long failed = 0;
  auto count = [&](const Conn& c) {
    // "HTTP/1.1 401 ..."
    statuses[c.in.size() >= 12 ? c.in.substr(9, 3) : std::string("none")]++;
  };
  while (Clock::now() < end) {
    while (Clock::now() >= next) {
      if (!loop.Open(port, request)) ++failed;
      next += period;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    loop.Poll(static_cast<int>(wait < 0 ? 0 : wait + 1), count);
  }
  // Answers still on their way get a second.
  const auto grace = Clock::now() + std::chrono::seconds(1);
  while (loop.open_now() > 0 && Clock::now() < grace) loop.Poll(50, count);
  std::printf("wrongpw: %ld requests sent", loop.opened());
  for (auto& [status, n] : statuses) std::printf(", %ld answered %s", n, status.c_str());
  std::printf(", %zu unanswered, %ld failed to connect\n", loop.open_now(), failed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage();
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  int n = std::atoi(argv[3]);
  int seconds = std::atoi(argv[4]);
  if (port <= 0 || n <= 0 || seconds <= 0) return Usage();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (mode == "half" && argc == 5) return Half(port, n, seconds);
  if (mode == "wrongpw" && argc == 6) return WrongPassword(port, n, seconds, argv[5]);
  return Usage();
}
