// A keep-alive HTTP/1.1 server for the network lab's target node, for the
// port-test and GET scale tests and benchmarks.
//
//   lab_http_responder PORT...
//
// Listens on every address of the namespace it runs in, on each PORT, and
// serves every connection until the client closes it: "/r/N" redirects to
// "/r/N-1" down to "/r/0"; every other path answers 200 with the body
// "hello". Writes "listening" once every port is open, then "accepted PORT"
// for each connection it accepts, one line each on standard output. Runs until
// SIGTERM or SIGINT.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

struct Conn {
  int fd;
  std::string in;
};

std::string Answer(const std::string& path) {
  if (path.starts_with("/r/") && path != "/r/0") {
    const int n = std::atoi(path.c_str() + 3);
    return "HTTP/1.1 302 Found\r\nLocation: /r/" + std::to_string(n - 1) +
           "\r\nContent-Length: 0\r\n\r\n";
  }
  return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT...\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  std::vector<int> listeners;
  std::vector<int> ports;
  for (int i = 1; i < argc; ++i) {
    const int port = std::atoi(argv[i]);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 4096) != 0) {
      std::perror("listen");
      return 1;
    }
    listeners.push_back(fd);
    ports.push_back(port);
  }
  std::printf("listening\n");
  std::fflush(stdout);

  std::vector<Conn> conns;
  while (!stop) {
    std::vector<pollfd> fds;
    for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int c = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns.push_back({c, {}});
      std::printf("accepted %d\n", ports[i]);
      std::fflush(stdout);
    }
    for (size_t i = listeners.size(); i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Conn& c = conns[i - listeners.size()];
      char buf[4096];
      const ssize_t n = read(c.fd, buf, sizeof buf);
      if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
        const std::string head = c.in.substr(0, end);
        c.in.erase(0, end + 4);
        const size_t sp = head.find(' ');
        const size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
        const std::string path =
            sp == std::string::npos ? "" : head.substr(sp + 1, sp2 == std::string::npos ? sp2 : sp2 - sp - 1);
        const std::string out = Answer(path);
        (void)!write(c.fd, out.data(), out.size());
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  return 0;
}
