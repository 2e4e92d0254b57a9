#include "probe/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace reachmeter {

namespace {

// RFC 5952 text of an IPv6 address that is not IPv4-mapped. glibc's inet_ntop
// writes some addresses in the deprecated IPv4-compatible form ("::1:2" as
// "::0.1.0.2"), so the words are formatted here.
std::string FormatIPv6(const in6_addr& addr) {
  std::array<unsigned, 8> words{};
  for (int i = 0; i < 8; ++i) words[i] = (addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1];
  // The longest run of zero words (the first of equal runs) is compressed,
  // but never a single word.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

std::string FormatSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    // The scope id is not part of the text: zones are dropped.
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    return FormatIPv6(sin6->sin6_addr);
  }
  return {};
}

// A "nameserver" value as c-ares server text: "addr", "addr:port",
// "[v6]" or "[v6]:port". Empty when it is not an address.
std::string ServerText(const std::string& value) {
  std::string addr = value;
  std::string port;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string::npos) return {};
    addr = value.substr(1, close - 1);
    if (close + 1 < value.size()) {
      if (value[close + 1] != ':') return {};
      port = value.substr(close + 2);
    }
  } else if (auto colon = value.find(':');
             colon != std::string::npos && value.find(':', colon + 1) == std::string::npos) {
    addr = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos) return {};
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    return port.empty() ? addr : addr + ":" + port;
  }
  if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    return port.empty() ? "[" + addr + "]" : "[" + addr + "]:" + port;
  }
  return {};
}

// The name servers of a resolver configuration file, as a c-ares server list.
std::string ServersCsv(const std::string& path) {
  std::ifstream in(path);
  std::string line, csv;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    std::string server = ServerText(value);
    if (server.empty()) continue;
    if (!csv.empty()) csv += ',';
    csv += server;
  }
  return csv;
}

// A literal address, or one with an IPv6 zone, needs no query; the zone is
// dropped.
std::optional<std::string> LiteralIP(const std::string& host) {
  if (auto ip = CanonicalIP(host)) return ip;
  auto pct = host.find('%');
  if (pct == std::string::npos || pct + 1 == host.size()) return std::nullopt;
  std::string addr = host.substr(0, pct);
  in6_addr v6{};
  if (inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return std::nullopt;
  return CanonicalIP(addr);
}

struct Lookup {
  size_t* remaining = nullptr;  // lookups of the batch still running
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void OnAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* lookup = static_cast<Lookup*>(arg);
  if (lookup->done) return;
  lookup->done = true;
  --*lookup->remaining;
  lookup->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (auto* node = res->nodes; node != nullptr; node = node->ai_next) {
      if (node->ai_addr == nullptr) continue;
      std::string text = FormatSockaddr(node->ai_addr);
      if (!text.empty()) lookup->addrs.push_back(std::move(text));
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
}

class AresResolver : public Resolver {
 public:
  explicit AresResolver(Options options) : options_(std::move(options)) {
    static std::once_flag init;
    std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  }

  Result<std::vector<std::string>> LookupIP(const std::string& host, Duration timeout) override {
    return std::move(LookupMany({host}, timeout).front());
  }

  std::vector<Result<std::vector<std::string>>> LookupMany(const std::vector<std::string>& hosts,
                                                           Duration timeout) override {
    std::vector<Result<std::vector<std::string>>> out(hosts.size());
    std::vector<size_t> names;
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (auto literal = LiteralIP(hosts[i])) {
        out[i] = std::vector<std::string>{*literal};
      } else if (hosts[i].empty()) {
        out[i] = Errorf("lookup {}: no such host", hosts[i]);
      } else {
        names.push_back(i);
      }
    }
    if (names.empty()) return out;

    // A channel per batch: channels are not thread-safe, and a fresh one
    // picks up changes of the resolver configuration. Its queries run side
    // by side on the calling thread.
    auto fail_all = [&](int rc) {
      for (size_t i : names) out[i] = Errorf("lookup {}: {}", hosts[i], ares_strerror(rc));
      return out;
    };
    ares_options opts{};
    int mask = 0;
    std::string conf = options_.resolv_conf_path;
    if (!conf.empty()) {
      opts.resolvconf_path = conf.data();
      mask |= ARES_OPT_RESOLVCONF;
    }
    ares_channel channel = nullptr;
    int rc = ares_init_options(&channel, &opts, mask);
    if (rc != ARES_SUCCESS) {
      if (channel != nullptr) ares_destroy(channel);
      return fail_all(rc);
    }
    if (!conf.empty()) {
      // c-ares skips name servers with a port in the file; take them all here.
      std::string csv = ServersCsv(conf);
      if (!csv.empty() && (rc = ares_set_servers_ports_csv(channel, csv.c_str())) != ARES_SUCCESS) {
        ares_destroy(channel);
        return fail_all(rc);
      }
    }

    // c-ares sockets are non-blocking: a connection to a name server (TCP after
    // a truncated answer) can take no longer than the lookup itself, which
    // the families bound at 3 or 5 seconds.
    size_t remaining = names.size();
    std::vector<Lookup> lookups(names.size());
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    for (size_t k = 0; k < names.size(); ++k) {
      lookups[k].remaining = &remaining;
      ares_getaddrinfo(channel, hosts[names[k]].c_str(), nullptr, &hints, OnAddrinfo, &lookups[k]);
    }
    Drive(
        channel, [&] { return remaining == 0; }, std::chrono::steady_clock::now() + timeout);
    std::vector<bool> timed_out(names.size());
    for (size_t k = 0; k < names.size(); ++k) timed_out[k] = !lookups[k].done;
    if (remaining > 0) ares_cancel(channel);  // runs the callbacks with ARES_ECANCELLED
    ares_destroy(channel);

    for (size_t k = 0; k < names.size(); ++k) {
      const int status = timed_out[k] ? ARES_ETIMEOUT : lookups[k].status;
      if (status != ARES_SUCCESS) {
        out[names[k]] = Errorf("lookup {}: {}", hosts[names[k]], ares_strerror(status));
      } else {
        out[names[k]] = std::move(lookups[k].addrs);
      }
    }
    return out;
  }

 private:
  // Runs the channel's sockets until `done()` or the deadline passes.
  template <typename Done>
  static void Drive(ares_channel channel, const Done& done,
                    std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    while (!done()) {
      auto left = deadline - steady_clock::now();
      if (left <= Duration(0)) return;
      std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
      int bits = ares_getsock(channel, socks.data(), ARES_GETSOCK_MAXNUM);
      std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds[n++] = pollfd{socks[i], events, 0};
      }
      auto left_us = duration_cast<microseconds>(left).count();
      timeval max_tv{static_cast<time_t>(left_us / 1'000'000),
                     static_cast<suseconds_t>(left_us % 1'000'000)};
      timeval tv{};
      timeval* wait = ares_timeout(channel, &max_tv, &tv);
      // Round up so that a wait never spins at zero before c-ares' own timer.
      const int64_t wait_ms64 =
          static_cast<int64_t>(wait->tv_sec) * 1000 + (wait->tv_usec + 999) / 1000;
      const int wait_ms = static_cast<int>(std::min<int64_t>(wait_ms64, 60'000));
      int ready = poll(fds.data(), n, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready == 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timers only
        continue;
      }
      for (nfds_t i = 0; i < n && !done(); ++i) {
        ares_socket_t rfd =
            (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t wfd = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        if (rfd != ARES_SOCKET_BAD || wfd != ARES_SOCKET_BAD) ares_process_fd(channel, rfd, wfd);
      }
    }
  }

  Options options_;
};

}  // namespace

std::shared_ptr<Resolver> Resolver::New() { return New(Options{}); }
std::shared_ptr<Resolver> Resolver::New(Options options) {
  return std::make_shared<AresResolver>(std::move(options));
}

Result<std::vector<std::string>> DestAddrs(const std::string& host, Resolver& resolver,
                                           Duration timeout) {
  return std::move(DestAddrsMany({host}, resolver, timeout).front());
}

std::vector<Result<std::vector<std::string>>> Resolver::LookupMany(
    const std::vector<std::string>& hosts, Duration timeout) {
  std::vector<Result<std::vector<std::string>>> out(hosts.size());
  std::vector<size_t> names;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (auto literal = LiteralIP(hosts[i])) {
      out[i] = std::vector<std::string>{*literal};
    } else {
      names.push_back(i);
    }
  }
  // Side by side, on a few threads.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k = next++; k < names.size(); k = next++)
      out[names[k]] = LookupIP(hosts[names[k]], timeout);
  };
  std::vector<std::jthread> threads;
  for (size_t w = 1; w < std::min<size_t>(names.size(), 8); ++w) threads.emplace_back(work);
  work();
  return out;
}

std::vector<Result<std::vector<std::string>>> DestAddrsMany(const std::vector<std::string>& hosts,
                                                            Resolver& resolver, Duration timeout) {
  auto found = resolver.LookupMany(hosts, timeout);
  std::vector<Result<std::vector<std::string>>> out;
  out.reserve(found.size());
  for (auto& f : found) {
    if (!f) {
      out.push_back(Errorf("resolving target: {}", f.error().message));
      continue;
    }
    std::vector<std::string> addrs;
    addrs.reserve(f->size());
    for (const auto& addr : *f) {
      // Zones are dropped; whatever does not read back as an address is skipped.
      std::string_view text = addr;
      if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
      if (auto ip = CanonicalIP(text)) addrs.push_back(std::move(*ip));
    }
    out.push_back(std::move(addrs));
  }
  return out;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
      return std::string(buf);
    }
    return FormatIPv6(v6);
  }
  return std::nullopt;
}

bool IsEqualIP(std::string_view a, std::string_view b) {
  auto x = CanonicalIP(a);
  if (!x) return false;
  auto y = CanonicalIP(b);
  if (!y) return false;
  return *x == *y;
}

}  // namespace reachmeter
