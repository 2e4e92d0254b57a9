#pragma once

// A small threaded HTTP/1.1 server on 127.0.0.1 with canned answers by path,
// for tests of the GET client and the HTTP GET family.
//
//   CannedHttpServer server;
//   server.Url("/ok")          // 200 "hello"; see Respond for the others
//   server.RequestLines()      // every request line so far

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reachmeter::testing {

// A tiny threaded HTTP/1.1 server on 127.0.0.1, one thread per connection,
// each connection answering one request and closing.
class CannedHttpServer {
 public:
  CannedHttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~CannedHttpServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> RequestLines() {
    std::lock_guard lock(mu_);
    return request_lines_;
  }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_request_;
  }
  // The most "/hold" requests waiting for their answer at once so far.
  int PeakHeld() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  void AcceptLoop() {
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Waits until the server stops or `d` passes.
  void Hold(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  static void Send(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void Serve(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      // A TLS handshake gets plain text back, which fails it at once.
      if (req[0] == '\x16') {
        Send(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
        ::close(fd);
        return;
      }
    }
    const std::string line = req.substr(0, req.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      request_lines_.push_back(line);
      last_request_ = req;
    }
    // The request target: origin form, or absolute form through a proxy.
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (auto p = path.find("://"); p != std::string::npos) {
      path = path.substr(path.find('/', p + 3));
    }
    Respond(fd, path);
    ::close(fd);
  }

  // The answer to each path; anything else gets a 500.
  void Respond(int fd, const std::string& path) {
    if (path == "/ok" || path == "/proxied") {
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    } else if (path == "/missing") {
      Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    } else if (path == "/chunked") {
      Send(fd,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
           "5\r\nhello\r\n0\r\n\r\n");
    } else if (path == "/gzip") {
      Send(fd,
           "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\n"
           "Connection: close\r\n\r\n");
    } else if (path == "/nocontent") {
      Send(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else if (path == "/stall") {
      // Headers now, the body never: the exchange must end with the headers.
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nx");
      Hold(std::chrono::seconds(10));
    } else if (path == "/hold") {
      {
        std::lock_guard lock(mu_);
        peak_ = std::max(peak_, ++held_);
      }
      Hold(std::chrono::milliseconds(100));
      {
        std::lock_guard lock(mu_);
        --held_;
      }
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/slow") {
      Hold(std::chrono::seconds(5));
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/to-ftp") {
      Send(fd, "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
    } else if (path.starts_with("/to/")) {
      // /to/HOST:PORT/PATH redirects to http://HOST:PORT/PATH.
      Send(fd, "HTTP/1.1 302 Found\r\nLocation: http://" + path.substr(4) +
                   "\r\nContent-Length: 0\r\n\r\n");
    } else if (path == "/relative") {
      Send(fd, "HTTP/1.1 301 Moved\r\nLocation: ok\r\nContent-Length: 0\r\n\r\n");
    } else if (path.starts_with("/redirect/")) {
      // /redirect/N answers N more redirects before /ok.
      int n = std::atoi(path.c_str() + 10);
      const std::string next = n <= 1 ? "/ok" : "/redirect/" + std::to_string(n - 1);
      Send(fd, "HTTP/1.1 302 Found\r\nLocation: " + Url(next) +
                   "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    } else {
      Send(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::string> request_lines_;
  std::string last_request_;
  int held_ = 0;
  int peak_ = 0;
};

}  // namespace reachmeter::testing
