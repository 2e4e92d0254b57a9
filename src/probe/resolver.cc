#include "probe/resolver.h"

#include <ares.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/read_file.h"
#include "probe/ip_address.h"
#include "probe/probe_engine.h"

namespace reachmeter {

namespace {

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
  if (!CanonicalIP(addr)) return {};
  // IPv6 text, IPv4-mapped too, goes in brackets.
  if (addr.find(':') == std::string::npos) return port.empty() ? addr : addr + ":" + port;
  return port.empty() ? "[" + addr + "]" : "[" + addr + "]:" + port;
}

// The name servers of a resolver configuration file, as a c-ares server list.
std::string ServersCsv(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return {};
  std::istringstream in(*text);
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
      if (node->ai_addr == nullptr || node->ai_addrlen > sizeof(sockaddr_storage)) continue;
      // The scope id is not part of the text: zones are dropped.
      sockaddr_storage address{};
      std::memcpy(&address, node->ai_addr, node->ai_addrlen);
      std::string text = AddressText(address);
      if (!text.empty()) lookup->addrs.push_back(std::move(text));
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
}

// A c-ares channel as configured by `options`; null with the error code
// when it cannot be made. Its socket states go to `sock_state` when set.
ares_channel MakeChannel(const Resolver::Options& options, ares_sock_state_cb sock_state,
                         void* data, int& rc) {
  static std::once_flag init;
  std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options opts{};
  int mask = 0;
  std::string conf = options.resolv_conf_path;
  if (!conf.empty()) {
    opts.resolvconf_path = conf.data();
    mask |= ARES_OPT_RESOLVCONF;
  }
  if (sock_state != nullptr) {
    opts.sock_state_cb = sock_state;
    opts.sock_state_cb_data = data;
    mask |= ARES_OPT_SOCK_STATE_CB;
  }
  ares_channel channel = nullptr;
  rc = ares_init_options(&channel, &opts, mask);
  if (rc != ARES_SUCCESS) {
    if (channel != nullptr) ares_destroy(channel);
    return nullptr;
  }
  if (!conf.empty()) {
    // c-ares skips name servers with a port in the file; take them all here.
    std::string csv = ServersCsv(conf);
    if (!csv.empty() && (rc = ares_set_servers_ports_csv(channel, csv.c_str())) != ARES_SUCCESS) {
      ares_destroy(channel);
      return nullptr;
    }
  }
  return channel;
}

// One batch of lookups on an event loop: the channel's sockets are watched
// by the loop, its time-outs are the loop's timers, and the batch's deadline
// ends whatever is still running. A channel per batch: a fresh one picks up
// changes of the resolver configuration.
class LoopBatch {
 public:
  static void Start(EventLoop& loop, const Resolver::Options& options,
                    std::vector<std::string> hosts, Duration timeout, LookupDone done) {
    auto* b = new LoopBatch(loop, std::move(hosts), std::move(done));
    b->Begin(options, timeout);
  }

 private:
  LoopBatch(EventLoop& loop, std::vector<std::string> hosts, LookupDone done)
      : loop_(loop), hosts_(std::move(hosts)), done_(std::move(done)), out_(hosts_.size()) {}

  void Begin(const Resolver::Options& options, Duration timeout) {
    for (size_t i = 0; i < hosts_.size(); ++i) {
      // A literal address, or one with an IPv6 zone, needs no query.
      if (auto literal = CanonicalIPWithoutZone(hosts_[i])) {
        out_[i] = std::vector<std::string>{*literal};
      } else if (hosts_[i].empty()) {
        out_[i] = MakeError("lookup: empty host name");
      } else {
        names_.push_back(i);
      }
    }
    if (names_.empty()) return Finish();
    int rc = ARES_SUCCESS;
    channel_ = MakeChannel(options, OnSockState, this, rc);
    if (channel_ == nullptr) {
      for (size_t i : names_) out_[i] = Errorf("lookup {}: {}", hosts_[i], ares_strerror(rc));
      return Finish();
    }
    // c-ares sockets are non-blocking: a connection to a name server (TCP
    // after a truncated answer) takes no longer than the lookup itself.
    remaining_ = names_.size();
    lookups_.resize(names_.size());
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    deadline_ = loop_.AddTimer(EventLoop::Clock::now() + timeout, [this] {
      deadline_ = 0;
      Finish();
    });
    for (size_t k = 0; k < names_.size(); ++k) {
      lookups_[k].remaining = &remaining_;
      ares_getaddrinfo(channel_, hosts_[names_[k]].c_str(), nullptr, &hints, OnAddrinfo,
                       &lookups_[k]);
    }
    Processed();
  }

  static void OnSockState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* b = static_cast<LoopBatch*>(data);
    if (!readable && !writable) {
      if (b->watched_.erase(fd) > 0) b->loop_.Unwatch(fd);
      return;
    }
    const uint32_t events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    if (b->watched_.contains(fd)) {
      (void)b->loop_.Modify(fd, events);
      return;
    }
    if (b->loop_.Watch(fd, events, [b, fd](uint32_t ready) {
          const bool in = ready & (EPOLLIN | EPOLLERR | EPOLLHUP);
          const bool out = ready & EPOLLOUT;
          ares_process_fd(b->channel_, in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
          b->Processed();
        })) {
      b->watched_.insert(fd);
    }
  }

  // After c-ares ran: done when every lookup is, otherwise wake it at its
  // next time-out.
  void Processed() {
    if (finished_) return;
    if (remaining_ == 0) return Finish();
    if (tick_ != 0) loop_.CancelTimer(tick_);
    tick_ = 0;
    timeval tv{};
    if (const timeval* wait = ares_timeout(channel_, nullptr, &tv)) {
      const auto after = std::chrono::seconds(wait->tv_sec) + std::chrono::microseconds(wait->tv_usec);
      tick_ = loop_.AddTimer(EventLoop::Clock::now() + after, [this] {
        tick_ = 0;
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        Processed();
      });
    }
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (deadline_ != 0) loop_.CancelTimer(deadline_);
    if (tick_ != 0) loop_.CancelTimer(tick_);
    std::vector<bool> timed_out(names_.size());
    for (size_t k = 0; k < names_.size(); ++k) timed_out[k] = !lookups_[k].done;
    if (channel_ != nullptr) {
      if (remaining_ > 0) ares_cancel(channel_);  // runs the callbacks with ARES_ECANCELLED
      ares_destroy(channel_);
      channel_ = nullptr;
    }
    for (int fd : watched_) loop_.Unwatch(fd);
    watched_.clear();
    for (size_t k = 0; k < names_.size() && k < lookups_.size(); ++k) {
      const int status = timed_out[k] ? ARES_ETIMEOUT : lookups_[k].status;
      if (status != ARES_SUCCESS) {
        out_[names_[k]] = Errorf("lookup {}: {}", hosts_[names_[k]], ares_strerror(status));
      } else {
        out_[names_[k]] = std::move(lookups_[k].addrs);
      }
    }
    // Not from inside c-ares: the batch goes once its calls have returned.
    loop_.Post([this] {
      done_(std::move(out_));
      delete this;
    });
  }

  EventLoop& loop_;
  std::vector<std::string> hosts_;
  LookupDone done_;
  std::vector<Result<std::vector<std::string>>> out_;
  std::vector<size_t> names_;
  std::vector<Lookup> lookups_;
  size_t remaining_ = 0;
  ares_channel channel_ = nullptr;
  std::set<int> watched_;
  EventLoop::TimerId deadline_ = 0;
  EventLoop::TimerId tick_ = 0;
  bool finished_ = false;
};

// Lookups run on the probing engine's loop of the calling thread's network
// namespace; the caller waits for them.
class AresResolver : public Resolver {
 public:
  explicit AresResolver(Options options) : options_(std::move(options)) {}

  Result<std::vector<std::string>> LookupIP(const std::string& host, Duration timeout) override {
    return std::move(LookupMany({host}, timeout).front());
  }

  std::vector<Result<std::vector<std::string>>> LookupMany(const std::vector<std::string>& hosts,
                                                           Duration timeout) override {
    using Results = std::vector<Result<std::vector<std::string>>>;
    auto engine = ProbeEngine::ForThisNamespace();
    return engine->Run<Results>([&](EchoTransport&, std::function<void(Results)> done) {
      LoopBatch::Start(engine->Loop(), options_, hosts, timeout, std::move(done));
    });
  }

  void LookupManyThen(const std::vector<std::string>& hosts, Duration timeout,
                      LookupDone done) override {
    auto engine = ProbeEngine::ForThisNamespace();
    engine->Post([engine, options = options_, hosts, timeout, done = std::move(done)]() mutable {
      LoopBatch::Start(engine->Loop(), options, std::move(hosts), timeout, std::move(done));
    });
  }

 private:
  Options options_;
};

}  // namespace

void LookupOnLoop(EventLoop& loop, const Resolver::Options& options,
                  std::vector<std::string> hosts, Duration timeout, LookupDone done) {
  LoopBatch::Start(loop, options, std::move(hosts), timeout, std::move(done));
}

std::shared_ptr<Resolver> Resolver::New() { return New(Options{}); }
std::shared_ptr<Resolver> Resolver::New(Options options) {
  return std::make_shared<AresResolver>(std::move(options));
}

Result<std::vector<std::string>> DestAddrs(const std::string& host, Resolver& resolver,
                                           Duration timeout) {
  return std::move(DestAddrsMany({host}, resolver, timeout).front());
}

namespace {

std::vector<Result<std::vector<std::string>>> DestAddrsOf(
    std::vector<Result<std::vector<std::string>>> found) {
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
      if (auto ip = CanonicalIPWithoutZone(addr)) addrs.push_back(std::move(*ip));
    }
    out.push_back(std::move(addrs));
  }
  return out;
}

}  // namespace

std::vector<Result<std::vector<std::string>>> DestAddrsMany(const std::vector<std::string>& hosts,
                                                            Resolver& resolver, Duration timeout) {
  return DestAddrsOf(resolver.LookupMany(hosts, timeout));
}

void DestAddrsManyThen(const std::vector<std::string>& hosts, Resolver& resolver,
                       Duration timeout, LookupDone done) {
  resolver.LookupManyThen(hosts, timeout,
                          [done = std::move(done)](std::vector<Result<std::vector<std::string>>> found) {
                            done(DestAddrsOf(std::move(found)));
                          });
}

}  // namespace reachmeter
