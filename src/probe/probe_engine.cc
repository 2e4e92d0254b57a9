#include "probe/probe_engine.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>

#include "probe/http_get.h"
#include "probe/icmp_codec.h"
#include "probe/ip_address.h"
#include "probe/tcp.h"
#include "probe/token_bucket.h"

namespace reachmeter {

namespace {

using Clock = std::chrono::steady_clock;

// The failure of an echo that got no answer in time.
Error NoAnswer(Duration timeout) {
  return Error(fmt::format("no answer within {}s", DurationSeconds(timeout)));
}

uint32_t KeyOf(int identifier, int sequence) {
  return (static_cast<uint32_t>(identifier & 0xffff) << 16) |
         static_cast<uint32_t>(sequence & 0xffff);
}
uint32_t KeyOf(icmp_codec::EchoKey k) { return KeyOf(k.identifier, k.sequence); }

Duration Between(const timespec& from, const timespec& to) {
  return std::chrono::seconds(to.tv_sec - from.tv_sec) +
         std::chrono::nanoseconds(to.tv_nsec - from.tv_nsec);
}

timespec RealNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// A message header over one buffer, a control buffer and, when given, the
// peer's address.
msghdr MessageOf(iovec& iov, std::span<char> control, sockaddr_in* peer = nullptr) {
  msghdr msg{};
  msg.msg_name = peer;
  msg.msg_namelen = peer != nullptr ? sizeof *peer : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  return msg;
}

// Reads stop after this many messages so that timers and posted work get
// their turn; the socket stays readable and the loop comes back to it.
constexpr int kReadBatch = 256;

}  // namespace

struct ProbeEngine::Queued {
  EchoRequest request;
  SocketAddress dst;
  EchoDone done;
};

struct ProbeEngine::Pending {
  EchoRequest request;
  // The identifier and sequence number on the wire: the request's own on a
  // raw socket; on a datagram socket the socket's identifier and a sequence
  // number of the engine's choosing.
  int wire_id = 0;
  int wire_seq = 0;
  EchoDone done;
  uint64_t serial = 0;
  TimerId deadline = 0;
  // The send time: the kernel's transmit stamp once it has been read,
  // until then the clock read right before the send.
  timespec sent{};
  bool kernel_stamp = false;
  Clock::time_point sent_mono{};
};

// One ICMP socket and the exchanges in flight on it.
struct ProbeEngine::Channel {
  int family = AF_INET;
  int fd = -1;
  SocketKind kind = SocketKind::kNone;
  std::optional<Error> error{};
  std::unordered_map<uint32_t, Pending> pending{};
  // Datagram sockets: the identifier the kernel gave the socket, the next
  // sequence number to try, and the TTL last set on the socket.
  int datagram_id = 0;
  uint16_t next_seq = 0;
  int ttl_set = -1;

  bool v6() const { return family == AF_INET6; }
  bool datagram() const { return kind == SocketKind::kDatagram; }
  ~Channel() {
    if (fd >= 0) ::close(fd);
  }
};

struct ProbeEngine::State {
  Channel v4{.family = AF_INET};
  Channel v6{.family = AF_INET6};
  std::deque<Queued> queue;
  std::deque<Queued> urgent;  // sent before `queue`
  uint64_t next_serial = 1;
  TokenBucket sends{kSendRate, kSendBurst};
  bool pump_scheduled = false;

  Channel& For(const SocketAddress& dst) { return dst.family() == AF_INET6 ? v6 : v4; }
};

std::shared_ptr<ProbeEngine> ProbeEngine::ForThisNamespace() {
  // Sockets belong to the network namespace they were opened in, so each
  // namespace the process probes from has its own engine (tests use several).
  static std::mutex mu;
  static auto* engines = new std::map<uint64_t, std::shared_ptr<ProbeEngine>>;
  struct stat st {};
  uint64_t ns = 0;
  if (::stat("/proc/thread-self/ns/net", &st) == 0) ns = static_cast<uint64_t>(st.st_ino);
  std::lock_guard lock(mu);
  auto& engine = (*engines)[ns];
  if (!engine) engine = std::make_shared<ProbeEngine>();
  return engine;
}

namespace {

// Opens a raw socket of the family, or where that is not allowed (no
// CAP_NET_RAW) an ICMP datagram socket, which the kernel lets the groups of
// net.ipv4.ping_group_range open; sets it up for the engine.
void OpenChannel(int family, int& fd, SocketKind& kind, int& datagram_id,
                 std::optional<Error>& error) {
  const bool v6 = family == AF_INET6;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  const std::string what = v6 ? "listen ip6:ipv6-icmp ::" : "listen ip4:icmp 0.0.0.0";
  fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd >= 0) {
    kind = SocketKind::kRaw;
    // Every raw ICMP socket gets a copy of every ICMP message the host
    // receives; only echo replies and time exceeded reports can answer ours.
    if (v6) {
      icmp6_filter filter{};
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
      (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
      icmp_filter filter{};
      filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_TIME_EXCEEDED));
      (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
  } else {
    const std::string raw_error = ErrnoText(errno);
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0) {
      error = Error(
          fmt::format("{}: socket: {} (raw), {} (datagram)", what, raw_error, ErrnoText(errno)));
      return;
    }
    // The kernel gives the socket an identifier of its own, which every
    // request carries and only this socket's answers come back with.
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(family);
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      error = Error(fmt::format("{}: bind: {}", what, ErrnoText(errno)));
      ::close(fd);
      fd = -1;
      return;
    }
    datagram_id = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    kind = SocketKind::kDatagram;
    // Time exceeded reports reach a datagram socket through its error queue.
    const int on = 1;
    if (v6) {
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
      (void)::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
  }
  // Room for the answers of a whole burst, also while the loop is busy.
  int size = ProbeEngine::kReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Receive time stamps on every answer, transmit time stamps on every
  // request. Without them, times fall back to the clock around the calls.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

}  // namespace

ProbeEngine::ProbeEngine() : state_(std::make_unique<State>()) {
  if (loop_.error()) start_error_ = loop_.error();
  for (Channel* ch : {&state_->v4, &state_->v6}) {
    OpenChannel(ch->family, ch->fd, ch->kind, ch->datagram_id, ch->error);
    if (ch->fd < 0) continue;
    // The error queue (transmit stamps) is signalled as EPOLLERR, which
    // epoll always reports.
    std::promise<Status> watched;
    loop_.Post([this, ch, &watched] {
      watched.set_value(loop_.Watch(ch->fd, EPOLLIN, [this, ch](uint32_t) { OnSocket(*ch); }));
    });
    // A socket that is never read would turn every echo into a time-out:
    // its exchanges fail with the reason instead.
    if (auto st = watched.get_future().get(); !st) {
      ch->error = st.error();
      if (!start_error_) start_error_ = st.error();
    }
  }
}

ProbeEngine::~ProbeEngine() {
  // Their sockets are watched by the loop: close them on its thread.
  std::promise<void> closed;
  loop_.Post([this, &closed] {
    http_.reset();
    ports_.reset();
    closed.set_value();
  });
  closed.get_future().wait();
}

PortTester& ProbeEngine::Ports() {
  if (!ports_) {
    // A quarter of the open-file limit for the sockets of port tests.
    rlimit limit{};
    size_t files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      files = static_cast<size_t>(limit.rlim_cur);
    }
    ports_ = std::make_unique<PortTester>(loop_, std::max<size_t>(64, files / 4));
  }
  return *ports_;
}

HttpClient& ProbeEngine::Http() {
  if (!http_) http_ = std::make_unique<HttpClient>(loop_);
  return *http_;
}

std::optional<Error> ProbeEngine::SocketError(int family) const {
  return family == AF_INET6 ? state_->v6.error : state_->v4.error;
}

SocketKind ProbeEngine::Kind(int family) const {
  return family == AF_INET6 ? state_->v6.kind : state_->v4.kind;
}

EchoTransport::TimerId ProbeEngine::After(Duration delay, std::function<void()> task) {
  return loop_.AddTimer(Clock::now() + delay, std::move(task));
}

std::string ProbeEngine::SourceFor(const std::string& destination) {
  // Connecting a datagram socket asks routing for the source address and
  // sends nothing.
  auto dst = ParseSocketAddress(destination, 9);
  if (!dst) return {};
  const int fd = ::socket(dst->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  std::string source;
  if (::connect(fd, dst->get(), dst->size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    source = AddressText(local);
  }
  ::close(fd);
  return source;
}

void ProbeEngine::Send(EchoRequest request, EchoDone done) {
  auto finish = [this, &done](Result<IcmpResult> result) {
    loop_.Post([done = std::move(done), result = std::move(result)] { done(result); });
  };
  auto dst = ParseSocketAddress(request.destination);
  if (!dst) return finish(Errorf("destination ip: {} is invalid", request.destination));
  const Channel& ch = state_->For(*dst);
  if (ch.error) return finish(std::unexpected(*ch.error));
  auto& queue = request.urgent ? state_->urgent : state_->queue;
  queue.push_back(Queued{std::move(request), *dst, std::move(done)});
  Pump();
}

std::size_t ProbeEngine::Waiting() const { return state_->urgent.size() + state_->queue.size(); }

void ProbeEngine::Pump() {
  State& st = *state_;
  st.sends.Refill(Clock::now());
  while ((!st.urgent.empty() || !st.queue.empty()) && st.sends.Take()) {
    auto& from = st.urgent.empty() ? st.queue : st.urgent;
    Queued q = std::move(from.front());
    from.pop_front();
    if (!Transmit(q)) {
      // The kernel had no room for it (a full transmit queue): try again soon.
      from.push_front(std::move(q));
      st.sends.Empty();
      break;
    }
  }
  if ((!st.urgent.empty() || !st.queue.empty()) && !st.pump_scheduled) {
    st.pump_scheduled = true;
    loop_.AddTimer(st.sends.NextToken(), [this] {
      state_->pump_scheduled = false;
      Pump();
    });
  }
}

bool ProbeEngine::Transmit(Queued& q) {
  State& st = *state_;
  Channel& ch = st.For(q.dst);
  auto fail = [this, &q](Result<IcmpResult> result) {
    loop_.Post([done = std::move(q.done), result = std::move(result)] { done(result); });
  };
  int wire_id = q.request.identifier;
  int wire_seq = q.request.sequence;
  if (ch.datagram()) {
    // Every request of a datagram socket carries its identifier, so the
    // sequence number alone tells exchanges apart: take a free one.
    wire_id = ch.datagram_id;
    size_t tries = 0;
    do {
      wire_seq = ch.next_seq++;
    } while (ch.pending.contains(KeyOf(wire_id, wire_seq)) && ++tries < 65536);
    if (tries == 65536) {
      fail(MakeError("echo identifier and sequence already in flight"));
      return true;
    }
  }
  const uint32_t key = KeyOf(wire_id, wire_seq);
  if (ch.pending.contains(key)) {
    // Identifiers are unique per run and sequences within it, so this takes
    // a run that outlives 65,536 others; it must not take another's answer.
    fail(MakeError("echo identifier and sequence already in flight"));
    return true;
  }

  const auto request = ch.v6() ? icmp_codec::EncodeEchoRequest6(wire_id, wire_seq)
                               : icmp_codec::EncodeEchoRequest(wire_id, wire_seq);
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  iovec iov{const_cast<uint8_t*>(request.data()), request.size()};
  msghdr msg = MessageOf(iov, control);
  msg.msg_name = q.dst.get();
  msg.msg_namelen = q.dst.size;
  const int ttl = q.request.ttl;
  if (ch.datagram()) {
    // Set on the socket: not every kernel takes it with the message here.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    if (ch.ttl_set != ttl) {
      if (ch.v6()) {
        (void)::setsockopt(ch.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
      } else {
        (void)::setsockopt(ch.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
      }
      ch.ttl_set = ttl;
    }
  } else {
    // The TTL (hop limit) travels with each message: one socket serves every TTL.
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = ch.v6() ? IPPROTO_IPV6 : IPPROTO_IP;
    cm->cmsg_type = ch.v6() ? IPV6_HOPLIMIT : IP_TTL;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &ttl, sizeof ttl);
  }

  timespec sent = RealNow();
  auto sent_mono = Clock::now();
  ssize_t rc = ::sendmsg(ch.fd, &msg, 0);
  if (rc < 0 && ch.datagram() && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
    // A datagram socket reports an earlier ICMP error once, on the next
    // call: that one is not this request's.
    sent = RealNow();
    sent_mono = Clock::now();
    rc = ::sendmsg(ch.fd, &msg, 0);
  }
  if (rc < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR) return false;
    fail(MakeError(fmt::format("sendto {}: {}", AddressText(q.dst.storage), ErrnoText(err))));
    return true;
  }

  Pending p;
  p.request = std::move(q.request);
  p.wire_id = wire_id;
  p.wire_seq = wire_seq;
  p.done = std::move(q.done);
  p.serial = st.next_serial++;
  p.sent = sent;
  p.sent_mono = sent_mono;
  p.deadline = loop_.AddTimer(sent_mono + p.request.timeout,
                              [this, &ch, key, serial = p.serial] { OnDeadline(ch, key, serial); });
  ch.pending.emplace(key, std::move(p));
  return true;
}

void ProbeEngine::OnSocket(Channel& ch) {
  ReadTimestamps(ch);
  ReadAnswers(ch);
}

void ProbeEngine::ReadTimestamps(Channel& ch) {
  std::array<uint8_t, 1500> buf;
  alignas(cmsghdr) std::array<char, 512> control;
  for (int i = 0; i < kReadBatch; ++i) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg = MessageOf(iov, control);
    const ssize_t n = ::recvmsg(ch.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return;
    timespec stamp{};     // a transmit stamp: the first of the three the kernel hands over
    timespec received{};  // when an ICMP error arrived
    const sock_extended_err* ee = nullptr;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPING) {
        std::memcpy(&stamp, CMSG_DATA(cm), sizeof stamp);
      } else if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPNS) {
        std::memcpy(&received, CMSG_DATA(cm), sizeof received);
      } else if ((cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR) ||
                 (cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IPV6_RECVERR)) {
        ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(cm));
      }
    }
    const std::span<const uint8_t> data(buf.data(), static_cast<size_t>(n));
    if (ee != nullptr &&
        (ee->ee_origin == SO_EE_ORIGIN_ICMP || ee->ee_origin == SO_EE_ORIGIN_ICMP6)) {
      OnErrorReport(ch, *ee, data, received);
      continue;
    }
    if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) continue;
    auto key = ch.v6() ? icmp_codec::SentEchoKey6(data) : icmp_codec::SentEchoKey(data);
    if (!key) continue;
    auto it = ch.pending.find(KeyOf(*key));
    if (it == ch.pending.end() || it->second.kernel_stamp) continue;
    it->second.sent = stamp;
    it->second.kernel_stamp = true;
  }
}

// An ICMP error for one of a datagram socket's requests, from its error
// queue: `quoted` is the request as sent. Only time exceeded reports answer.
void ProbeEngine::OnErrorReport(Channel& ch, const sock_extended_err& ee,
                                std::span<const uint8_t> quoted, timespec received) {
  const bool time_exceeded =
      ch.v6() ? ee.ee_type == ICMP6_TIME_EXCEEDED : ee.ee_type == ICMP_TIME_EXCEEDED;
  if (!time_exceeded || quoted.size() < 8) return;
  if (quoted[0] != (ch.v6() ? ICMP6_ECHO_REQUEST : ICMP_ECHO)) return;
  const int id = (quoted[4] << 8) | quoted[5];
  const int seq = (quoted[6] << 8) | quoted[7];
  const uint32_t key = KeyOf(id, seq);
  if (!ch.pending.contains(key)) return;
  // The router that reported it.
  sockaddr_storage offender{};
  const sockaddr* from = SO_EE_OFFENDER(&ee);
  if (from->sa_family == AF_INET) {
    std::memcpy(&offender, from, sizeof(sockaddr_in));
  } else if (from->sa_family == AF_INET6) {
    std::memcpy(&offender, from, sizeof(sockaddr_in6));
  } else {
    return;
  }
  Answer(ch, key, received, AddressText(offender));
}

void ProbeEngine::ReadAnswers(Channel& ch) {
  std::array<uint8_t, 1500> buf;
  alignas(cmsghdr) std::array<char, 512> control;
  bool stamps_read = false;
  for (int i = 0; i < kReadBatch; ++i) {
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg = MessageOf(iov, control);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    const ssize_t n = ::recvmsg(ch.fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;  // a datagram socket's pending error, reported once
    }
    timespec received{};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPNS) {
        std::memcpy(&received, CMSG_DATA(cm), sizeof received);
      }
    }

    // IPv4 raw sockets deliver the IP header; IPv6 and datagram sockets do not.
    const std::span<const uint8_t> datagram(buf.data(), static_cast<size_t>(n));
    auto message =
        ch.v6() || ch.datagram() ? std::optional(datagram) : icmp_codec::StripIPv4Header(datagram);
    if (!message) continue;
    auto answer = ch.v6() ? icmp_codec::AnswerKey6(*message) : icmp_codec::AnswerKey(*message);
    if (!answer) continue;
    const uint32_t key = KeyOf(*answer);
    auto it = ch.pending.find(key);
    if (it == ch.pending.end()) continue;
    const Pending& p = it->second;
    const auto kind = ch.v6() ? icmp_codec::Match6(*message, p.wire_id, p.wire_seq)
                              : icmp_codec::Match(*message, p.wire_id, p.wire_seq);
    if (kind == icmp_codec::MatchKind::kNone) continue;
    if (!p.kernel_stamp && !stamps_read) {
      // The transmit stamp may still wait in the error queue.
      stamps_read = true;
      ReadTimestamps(ch);
    }
    Answer(ch, key, received, AddressText(from));
  }
}

void ProbeEngine::Answer(Channel& ch, uint32_t key, timespec received, std::string peer) {
  auto it = ch.pending.find(key);
  if (it == ch.pending.end()) return;
  const Pending& p = it->second;
  if (received.tv_sec == 0 && received.tv_nsec == 0) received = RealNow();
  Duration elapsed = Between(p.sent, received);
  if (elapsed <= Duration::zero()) {
    // The wall clock was stepped: fall back to the loop's own clock.
    elapsed = std::chrono::duration_cast<Duration>(Clock::now() - p.sent_mono);
  }
  if (elapsed > p.request.timeout) {
    Complete(ch, key, std::unexpected(NoAnswer(p.request.timeout)));
    return;
  }
  Complete(ch, key, IcmpResult{true, std::move(peer), elapsed});
}

void ProbeEngine::OnDeadline(Channel& ch, uint32_t key, uint64_t serial) {
  // An answer that arrived in time but is not read yet still counts.
  OnSocket(ch);
  auto it = ch.pending.find(key);
  if (it == ch.pending.end() || it->second.serial != serial) return;
  it->second.deadline = 0;
  Complete(ch, key, std::unexpected(NoAnswer(it->second.request.timeout)));
}

void ProbeEngine::Complete(Channel& ch, uint32_t key, Result<IcmpResult> result) {
  auto it = ch.pending.find(key);
  if (it == ch.pending.end()) return;
  Pending p = std::move(it->second);
  ch.pending.erase(it);
  if (p.deadline != 0) loop_.CancelTimer(p.deadline);
  p.done(std::move(result));
}

}  // namespace reachmeter
