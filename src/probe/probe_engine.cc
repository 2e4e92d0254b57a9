#include "probe/probe_engine.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>

#include "probe/icmp_codec.h"
#include "probe/resolver.h"

namespace reachmeter {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

uint32_t KeyOf(int identifier, int sequence) {
  return (static_cast<uint32_t>(identifier & 0xffff) << 16) |
         static_cast<uint32_t>(sequence & 0xffff);
}
uint32_t KeyOf(icmp_codec::EchoKey k) { return KeyOf(k.identifier, k.sequence); }

// A destination as the socket of its family takes it; nullopt when the text
// is not an address. IPv4-mapped addresses go out as IPv4.
std::optional<sockaddr_storage> Destination(const std::string& text) {
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return out;
  }
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&addr)) {
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, &addr.s6_addr[12], sizeof v4->sin_addr);
    return out;
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = addr;
  return out;
}

// The canonical text of a socket address: dotted decimal, or RFC 5952.
std::string AddressText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, buf, sizeof buf);
  return CanonicalIP(buf).value_or(buf);
}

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
  sockaddr_storage dst{};
  EchoDone done;
};

struct ProbeEngine::Pending {
  EchoRequest request;
  EchoDone done;
  uint64_t serial = 0;
  TimerId deadline = 0;
  // The send time: the kernel's transmit stamp once it has been read,
  // until then the clock read right before the send.
  timespec sent{};
  bool kernel_stamp = false;
  Clock::time_point sent_mono{};
};

// One raw socket and the exchanges in flight on it.
struct ProbeEngine::Channel {
  int family = AF_INET;
  int fd = -1;
  std::optional<Error> error{};
  std::unordered_map<uint32_t, Pending> pending{};

  bool v6() const { return family == AF_INET6; }
  ~Channel() {
    if (fd >= 0) ::close(fd);
  }
};

struct ProbeEngine::State {
  Channel v4{.family = AF_INET};
  Channel v6{.family = AF_INET6};
  std::deque<Queued> queue;
  uint64_t next_serial = 1;
  double tokens = kSendBurst;
  Clock::time_point tokens_at = Clock::now();
  bool pump_scheduled = false;

  Channel& For(const sockaddr_storage& dst) { return dst.ss_family == AF_INET6 ? v6 : v4; }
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

// Opens the raw socket of a channel's family, set up for the engine.
void OpenChannel(int family, int& fd, std::optional<Error>& error) {
  const bool v6 = family == AF_INET6;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) {
    error = Error((v6 ? "listen ip6:ipv6-icmp :: socket: " : "listen ip4:icmp 0.0.0.0: socket: ") +
                  ErrnoText(errno));
    return;
  }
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
  for (Channel* ch : {&state_->v4, &state_->v6}) {
    OpenChannel(ch->family, ch->fd, ch->error);
    if (ch->fd < 0) continue;
    // The error queue (transmit stamps) is signalled as EPOLLERR, which
    // epoll always reports.
    loop_.Post([this, ch] {
      (void)loop_.Watch(ch->fd, EPOLLIN, [this, ch](uint32_t) { OnSocket(*ch); });
    });
  }
}

ProbeEngine::~ProbeEngine() = default;

std::optional<Error> ProbeEngine::SocketError(int family) const {
  return family == AF_INET6 ? state_->v6.error : state_->v4.error;
}

EchoTransport::TimerId ProbeEngine::After(Duration delay, std::function<void()> task) {
  return loop_.AddTimer(Clock::now() + delay, std::move(task));
}

void ProbeEngine::Send(EchoRequest request, EchoDone done) {
  auto finish = [this, &done](Result<IcmpResult> result) {
    loop_.Post([done = std::move(done), result = std::move(result)] { done(result); });
  };
  auto dst = Destination(request.destination);
  if (!dst) return finish(Errorf("destination ip: {} is invalid", request.destination));
  const Channel& ch = state_->For(*dst);
  if (ch.error) return finish(std::unexpected(*ch.error));
  state_->queue.push_back(Queued{std::move(request), *dst, std::move(done)});
  Pump();
}

void ProbeEngine::Pump() {
  State& st = *state_;
  const auto now = Clock::now();
  st.tokens =
      std::min(kSendBurst,
               st.tokens + std::chrono::duration<double>(now - st.tokens_at).count() * kSendRate);
  st.tokens_at = now;
  while (!st.queue.empty() && st.tokens >= 1) {
    Queued q = std::move(st.queue.front());
    st.queue.pop_front();
    if (!Transmit(q)) {
      // The kernel had no room for it (a full transmit queue): try again soon.
      st.queue.push_front(std::move(q));
      st.tokens = 0;
      break;
    }
    st.tokens -= 1;
  }
  if (!st.queue.empty() && !st.pump_scheduled) {
    st.pump_scheduled = true;
    const auto wait = std::chrono::duration<double>((1 - std::max(st.tokens, 0.0)) / kSendRate);
    loop_.AddTimer(now + std::chrono::ceil<Clock::duration>(wait), [this] {
      state_->pump_scheduled = false;
      Pump();
    });
  }
}

bool ProbeEngine::Transmit(Queued& q) {
  State& st = *state_;
  Channel& ch = st.For(q.dst);
  const uint32_t key = KeyOf(q.request.identifier, q.request.sequence);
  auto fail = [this, &q](Result<IcmpResult> result) {
    loop_.Post([done = std::move(q.done), result = std::move(result)] { done(result); });
  };
  if (ch.pending.contains(key)) {
    // Identifiers are unique per run and sequences within it, so this takes
    // a run that outlives 65,536 others; it must not take another's answer.
    fail(MakeError("echo identifier and sequence already in flight"));
    return true;
  }

  const auto request =
      ch.v6() ? icmp_codec::EncodeEchoRequest6(q.request.identifier, q.request.sequence)
              : icmp_codec::EncodeEchoRequest(q.request.identifier, q.request.sequence);
  // The TTL (hop limit) travels with each message: one socket serves every TTL.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  iovec iov{const_cast<uint8_t*>(request.data()), request.size()};
  msghdr msg = MessageOf(iov, control);
  msg.msg_name = &q.dst;
  msg.msg_namelen = ch.v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = ch.v6() ? IPPROTO_IPV6 : IPPROTO_IP;
  cm->cmsg_type = ch.v6() ? IPV6_HOPLIMIT : IP_TTL;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  const int ttl = q.request.ttl;
  std::memcpy(CMSG_DATA(cm), &ttl, sizeof ttl);

  const timespec sent = RealNow();
  const auto sent_mono = Clock::now();
  if (::sendmsg(ch.fd, &msg, 0) < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR) return false;
    fail(MakeError(fmt::format("write {}->{}: sendto: {}", ch.v6() ? "ip6 ::" : "ip4 0.0.0.0",
                               AddressText(q.dst), ErrnoText(err))));
    return true;
  }

  Pending p;
  p.request = std::move(q.request);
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
  std::array<uint8_t, 256> buf;
  alignas(cmsghdr) std::array<char, 512> control;
  for (int i = 0; i < kReadBatch; ++i) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg = MessageOf(iov, control);
    const ssize_t n = ::recvmsg(ch.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return;
    // The software stamp is the first of the three the kernel hands over.
    timespec stamp{};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPING) {
        std::memcpy(&stamp, CMSG_DATA(cm), sizeof stamp);
      }
    }
    if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) continue;
    const std::span<const uint8_t> frame(buf.data(), static_cast<size_t>(n));
    auto key = ch.v6() ? icmp_codec::SentEchoKey6(frame) : icmp_codec::SentEchoKey(frame);
    if (!key) continue;
    auto it = ch.pending.find(KeyOf(*key));
    if (it == ch.pending.end() || it->second.kernel_stamp) continue;
    it->second.sent = stamp;
    it->second.kernel_stamp = true;
  }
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
    if (n < 0) return;
    timespec received{};
    bool stamped = false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPNS) {
        std::memcpy(&received, CMSG_DATA(cm), sizeof received);
        stamped = true;
      }
    }
    if (!stamped) received = RealNow();

    // IPv4 raw sockets deliver the IP header, IPv6 ones do not.
    const std::span<const uint8_t> datagram(buf.data(), static_cast<size_t>(n));
    auto message = ch.v6() ? std::optional(datagram) : icmp_codec::StripIPv4Header(datagram);
    if (!message) continue;
    auto answer = ch.v6() ? icmp_codec::AnswerKey6(*message) : icmp_codec::AnswerKey(*message);
    if (!answer) continue;
    const uint32_t key = KeyOf(*answer);
    auto it = ch.pending.find(key);
    if (it == ch.pending.end()) continue;
    const EchoRequest& req = it->second.request;
    const auto kind = ch.v6() ? icmp_codec::Match6(*message, req.identifier, req.sequence)
                              : icmp_codec::Match(*message, req.identifier, req.sequence);
    if (kind == icmp_codec::MatchKind::kNone) continue;
    if (!it->second.kernel_stamp && !stamps_read) {
      // The transmit stamp may still wait in the error queue.
      stamps_read = true;
      ReadTimestamps(ch);
    }
    const Pending& p = it->second;
    Duration elapsed = Between(p.sent, received);
    if (elapsed <= Duration::zero()) {
      // The wall clock was stepped: fall back to the loop's own clock.
      elapsed = std::chrono::duration_cast<Duration>(Clock::now() - p.sent_mono);
    }
    if (elapsed > p.request.timeout) {
      Complete(ch, key,
               MakeError(ch.v6() ? "read ip6 ::: i/o timeout" : "read ip4 0.0.0.0: i/o timeout"));
      continue;
    }
    Complete(ch, key, IcmpResult{true, AddressText(from), elapsed});
  }
}

void ProbeEngine::OnDeadline(Channel& ch, uint32_t key, uint64_t serial) {
  // An answer that arrived in time but is not read yet still counts.
  OnSocket(ch);
  auto it = ch.pending.find(key);
  if (it == ch.pending.end() || it->second.serial != serial) return;
  it->second.deadline = 0;
  Complete(ch, key,
           MakeError(ch.v6() ? "read ip6 ::: i/o timeout" : "read ip4 0.0.0.0: i/o timeout"));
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
