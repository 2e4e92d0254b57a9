#include "probe/probe_engine.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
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
  in_addr dst{};
  EchoDone done;
};

struct ProbeEngine::Pending {
  EchoRequest request;
  in_addr dst{};
  EchoDone done;
  uint64_t serial = 0;
  TimerId deadline = 0;
  // The send time: the kernel's transmit stamp once it has been read,
  // until then the clock read right before the send.
  timespec sent{};
  bool kernel_stamp = false;
  Clock::time_point sent_mono{};
};

struct ProbeEngine::State {
  std::deque<Queued> queue;
  std::unordered_map<uint32_t, Pending> pending;
  uint64_t next_serial = 1;
  double tokens = kSendBurst;
  Clock::time_point tokens_at = Clock::now();
  bool pump_scheduled = false;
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

ProbeEngine::ProbeEngine() : state_(std::make_unique<State>()) {
  OpenSocket();
  if (fd_.fd >= 0) {
    loop_.Post([this] {
      // The error queue (transmit stamps) is signalled as EPOLLERR, which
      // epoll always reports.
      (void)loop_.Watch(fd_.fd, EPOLLIN, [this](uint32_t) { OnSocket(); });
    });
  }
}

ProbeEngine::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

ProbeEngine::~ProbeEngine() = default;

void ProbeEngine::OpenSocket() {
  fd_.fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  if (fd_.fd < 0) {
    socket_error_ = Error("listen ip4:icmp 0.0.0.0: socket: " + ErrnoText(errno));
    return;
  }
  // Every raw ICMP socket gets a copy of every ICMP message the host
  // receives; only echo replies and time exceeded reports can answer ours.
  icmp_filter filter{};
  filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_TIME_EXCEEDED));
  (void)::setsockopt(fd_.fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  // Room for the answers of a whole burst, also while the loop is busy.
  int size = kReceiveBuffer;
  if (::setsockopt(fd_.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd_.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Receive time stamps on every answer, transmit time stamps on every
  // request. Without them, times fall back to the clock around the calls.
  const int on = 1;
  (void)::setsockopt(fd_.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  (void)::setsockopt(fd_.fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

EchoTransport::TimerId ProbeEngine::After(Duration delay, std::function<void()> task) {
  return loop_.AddTimer(Clock::now() + delay, std::move(task));
}

void ProbeEngine::Send(EchoRequest request, EchoDone done) {
  auto finish = [this, &done](Result<IcmpResult> result) {
    loop_.Post([done = std::move(done), result = std::move(result)] { done(result); });
  };

  in_addr dst{};
  if (inet_pton(AF_INET, request.destination.c_str(), &dst) != 1) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, request.destination.c_str(), &v6) != 1) {
      return finish(Errorf("destination ip: {} is invalid", request.destination));
    }
    // Only IPv4 is probed; an IPv4-mapped address is probed as IPv4.
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return finish(IcmpResult{});
    std::memcpy(&dst, &v6.s6_addr[12], sizeof dst);
  }
  if (fd_.fd < 0 || socket_error_) return finish(std::unexpected(*socket_error_));
  state_->queue.push_back(Queued{std::move(request), dst, std::move(done)});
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
  const uint32_t key = KeyOf(q.request.identifier, q.request.sequence);
  auto fail = [this, &q](Result<IcmpResult> result) {
    loop_.Post([done = std::move(q.done), result = std::move(result)] { done(result); });
  };
  if (st.pending.contains(key)) {
    // Identifiers are unique per run and sequences within it, so this takes
    // a run that outlives 65,536 others; it must not take another's answer.
    fail(MakeError("echo identifier and sequence already in flight"));
    return true;
  }

  const auto request = icmp_codec::EncodeEchoRequest(q.request.identifier, q.request.sequence);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = q.dst;
  // The TTL travels with each message: one socket serves every TTL.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  iovec iov{const_cast<uint8_t*>(request.data()), request.size()};
  msghdr msg = MessageOf(iov, control, &to);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_IP;
  cm->cmsg_type = IP_TTL;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  const int ttl = q.request.ttl;
  std::memcpy(CMSG_DATA(cm), &ttl, sizeof ttl);

  const timespec sent = RealNow();
  const auto sent_mono = Clock::now();
  if (::sendmsg(fd_.fd, &msg, 0) < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR) return false;
    char dst_text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &q.dst, dst_text, sizeof dst_text);
    fail(MakeError(fmt::format("write ip4 0.0.0.0->{}: sendto: {}", dst_text, ErrnoText(err))));
    return true;
  }

  Pending p;
  p.request = std::move(q.request);
  p.dst = q.dst;
  p.done = std::move(q.done);
  p.serial = st.next_serial++;
  p.sent = sent;
  p.sent_mono = sent_mono;
  p.deadline = loop_.AddTimer(sent_mono + p.request.timeout,
                              [this, key, serial = p.serial] { OnDeadline(key, serial); });
  st.pending.emplace(key, std::move(p));
  return true;
}

void ProbeEngine::OnSocket() {
  ReadTimestamps();
  ReadAnswers();
}

void ProbeEngine::ReadTimestamps() {
  State& st = *state_;
  std::array<uint8_t, 256> buf;
  alignas(cmsghdr) std::array<char, 512> control;
  for (int i = 0; i < kReadBatch; ++i) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg = MessageOf(iov, control);
    const ssize_t n = ::recvmsg(fd_.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return;
    // The software stamp is the first of the three the kernel hands over.
    timespec stamp{};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPING) {
        std::memcpy(&stamp, CMSG_DATA(cm), sizeof stamp);
      }
    }
    if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) continue;
    auto key =
        icmp_codec::SentEchoKey(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!key) continue;
    auto it = st.pending.find(KeyOf(*key));
    if (it == st.pending.end() || it->second.kernel_stamp) continue;
    it->second.sent = stamp;
    it->second.kernel_stamp = true;
  }
}

void ProbeEngine::ReadAnswers() {
  State& st = *state_;
  std::array<uint8_t, 1500> buf;
  alignas(cmsghdr) std::array<char, 512> control;
  bool stamps_read = false;
  for (int i = 0; i < kReadBatch; ++i) {
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg = MessageOf(iov, control, &from);
    const ssize_t n = ::recvmsg(fd_.fd, &msg, MSG_DONTWAIT);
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

    auto message =
        icmp_codec::StripIPv4Header(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!message) continue;
    auto answer = icmp_codec::AnswerKey(*message);
    if (!answer) continue;
    const uint32_t key = KeyOf(*answer);
    auto it = st.pending.find(key);
    if (it == st.pending.end()) continue;
    if (icmp_codec::Match(*message, it->second.request.identifier, it->second.request.sequence) ==
        icmp_codec::MatchKind::kNone) {
      continue;
    }
    if (!it->second.kernel_stamp && !stamps_read) {
      // The transmit stamp may still wait in the error queue.
      stamps_read = true;
      ReadTimestamps();
    }
    const Pending& p = it->second;
    Duration elapsed = Between(p.sent, received);
    if (elapsed <= Duration::zero()) {
      // The wall clock was stepped: fall back to the loop's own clock.
      elapsed = std::chrono::duration_cast<Duration>(Clock::now() - p.sent_mono);
    }
    if (elapsed > p.request.timeout) {
      Complete(key, MakeError("read ip4 0.0.0.0: i/o timeout"));
      continue;
    }
    char peer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
    Complete(key, IcmpResult{true, peer, elapsed});
  }
}

void ProbeEngine::OnDeadline(uint32_t key, uint64_t serial) {
  // An answer that arrived in time but is not read yet still counts.
  OnSocket();
  auto it = state_->pending.find(key);
  if (it == state_->pending.end() || it->second.serial != serial) return;
  it->second.deadline = 0;
  Complete(key, MakeError("read ip4 0.0.0.0: i/o timeout"));
}

void ProbeEngine::Complete(uint32_t key, Result<IcmpResult> result) {
  auto it = state_->pending.find(key);
  if (it == state_->pending.end()) return;
  Pending p = std::move(it->second);
  state_->pending.erase(it);
  if (p.deadline != 0) loop_.CancelTimer(p.deadline);
  p.done(std::move(result));
}

}  // namespace reachmeter
