#include "probe/lookup_on_loop.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "probe/ip_address.h"
#include "probe/resolv_conf.h"

namespace reachmeter {

namespace {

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
    std::string csv = NameServersCsv(conf);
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

}  // namespace

void LookupOnLoop(EventLoop& loop, const Resolver::Options& options,
                  std::vector<std::string> hosts, Duration timeout, LookupDone done) {
  LoopBatch::Start(loop, options, std::move(hosts), timeout, std::move(done));
}

}  // namespace reachmeter
