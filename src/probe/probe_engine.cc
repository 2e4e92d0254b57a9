#include "probe/probe_engine.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <future>
#include <unordered_map>

#include "common/would_block.h"
#include "probe/http_get.h"
#include "probe/icmp_codec.h"
#include "probe/icmp_receive.h"
#include "probe/icmp_socket.h"
#include "probe/ip_address.h"
#include "probe/tcp.h"
#include "probe/token_bucket.h"

namespace reachmeter {

namespace {

using Clock = std::chrono::steady_clock;

// Identifiers and sequence numbers are 16 bits on the wire.
constexpr uint32_t kWireSpace = 65536;

// The failure of an echo that got no answer in time.
Error NoAnswer(Duration timeout) {
  return Error(fmt::format("no answer within {}s", DurationSeconds(timeout)));
}

uint32_t KeyOf(uint16_t identifier, uint16_t sequence) {
  return (uint32_t{identifier} << 16) | sequence;
}
uint32_t KeyOf(icmp_codec::EchoKey k) { return KeyOf(k.identifier, k.sequence); }

Duration Between(const timespec& from, const timespec& to) {
  return std::chrono::seconds(to.tv_sec - from.tv_sec) +
         std::chrono::nanoseconds(to.tv_nsec - from.tv_nsec);
}

}  // namespace

struct ProbeEngine::Queued {
  EchoRequest request;
  SocketAddress dst;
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

// One ICMP socket and the exchanges in flight on it, by the identifier and
// sequence number they carry on the wire: the request's own on a raw
// socket; on a datagram socket the socket's identifier and a sequence number
// of the engine's choosing.
struct ProbeEngine::Channel {
  explicit Channel(int family) : socket(family) {}

  IcmpSocket socket;
  std::unordered_map<uint32_t, Pending> pending{};
  uint16_t next_seq = 0;  // datagram sockets: the next sequence number to try
};

struct ProbeEngine::State {
  Channel v4{AF_INET};
  Channel v6{AF_INET6};
  std::deque<Queued> queue;
  std::deque<Queued> urgent;  // sent before `queue`
  uint64_t next_serial = 1;
  TokenBucket sends{kSendRate, kSendBurst};
  bool pump_scheduled = false;

  Channel& For(const SocketAddress& dst) { return dst.family() == AF_INET6 ? v6 : v4; }
};

ProbeEngine::ProbeEngine() : state_(std::make_unique<State>()) {
  if (loop_.error()) start_error_ = loop_.error();
  for (Channel* ch : {&state_->v4, &state_->v6}) {
    ch->socket.Open();
    if (ch->socket.fd() < 0) continue;
    // The error queue (transmit stamps) is signalled as EPOLLERR, which
    // epoll always reports.
    std::promise<Status> watched;
    loop_.Post([this, ch, &watched] {
      watched.set_value(
          loop_.Watch(ch->socket.fd(), EPOLLIN, [this, ch](uint32_t) { OnSocket(*ch); }));
    });
    // A socket that is never read would turn every echo into a time-out:
    // its exchanges fail with the reason instead.
    if (auto st = watched.get_future().get(); !st) {
      ch->socket.Fail(st.error());
      if (!start_error_) start_error_ = st.error();
    }
  }
}

ProbeEngine::~ProbeEngine() {
  // Their sockets are watched by the loop: close them on its thread, or here
  // when the loop never got one (the process could start no more threads).
  if (!loop_.HasThread()) {
    http_.reset();
    ports_.reset();
    return;
  }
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
      files = limit.rlim_cur;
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
  return family == AF_INET6 ? state_->v6.socket.error() : state_->v4.socket.error();
}

SocketKind ProbeEngine::Kind(int family) const {
  return family == AF_INET6 ? state_->v6.socket.kind() : state_->v4.socket.kind();
}

EchoTransport::TimerId ProbeEngine::After(Duration delay, std::function<void()> task) {
  return loop_.AddTimer(Clock::now() + delay, std::move(task));
}

std::string ProbeEngine::SourceFor(const std::string& destination) {
  // Connecting a datagram socket asks routing for the source address and
  // sends nothing.
  auto dst = ParseSocketAddress(destination, 9);
  if (!dst) return {};
  UniqueFd fd(::socket(dst->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::connect(fd.get(), dst->get(), dst->size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return {};
  }
  return AddressText(local);
}

void ProbeEngine::Send(EchoRequest request, EchoDone done) {
  auto finish = [this, &done](Result<IcmpResult> result) {
    loop_.Post([done = std::move(done), result = std::move(result)] { done(result); });
  };
  auto dst = ParseSocketAddress(request.destination);
  if (!dst) return finish(Errorf("destination ip: {} is invalid", request.destination));
  const Channel& ch = state_->For(*dst);
  if (ch.socket.error()) return finish(std::unexpected(*ch.socket.error()));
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
  auto wire_id = static_cast<uint16_t>(q.request.identifier);
  auto wire_seq = static_cast<uint16_t>(q.request.sequence);
  if (ch.socket.datagram()) {
    // Every request of a datagram socket carries its identifier, so the
    // sequence number alone tells exchanges apart: take a free one.
    wire_id = ch.socket.datagram_id();
    uint32_t tries = 0;
    do {
      wire_seq = ch.next_seq++;
    } while (ch.pending.contains(KeyOf(wire_id, wire_seq)) && ++tries < kWireSpace);
    if (tries == kWireSpace) {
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

  timespec sent{};
  Clock::time_point sent_mono{};
  if (const int err = ch.socket.SendEcho(q.dst, wire_id, wire_seq, q.request.ttl, sent, sent_mono);
      err != 0) {
    if (WouldBlock(err) || err == ENOBUFS || err == EINTR) return false;
    fail(MakeError(fmt::format("sendto {}: {}", AddressText(q.dst.storage), ErrnoText(err))));
    return true;
  }

  auto on_sent = std::move(q.request.sent);
  Pending p;
  p.request = std::move(q.request);
  p.done = std::move(q.done);
  p.serial = st.next_serial++;
  p.sent = sent;
  p.sent_mono = sent_mono;
  p.deadline = loop_.AddTimer(sent_mono + p.request.timeout,
                              [this, &ch, key, serial = p.serial] { OnDeadline(ch, key, serial); });
  ch.pending.emplace(key, std::move(p));
  if (on_sent) on_sent();
  return true;
}

void ProbeEngine::OnSocket(Channel& ch) {
  ReadStamps(ch);
  bool stamps_read = false;
  ReadAnswers(ch.socket, [this, &ch, &stamps_read](const EchoAnswer& answer) {
    const uint32_t key = KeyOf(answer.key);
    auto it = ch.pending.find(key);
    if (it == ch.pending.end()) return;
    if (!it->second.kernel_stamp && !stamps_read) {
      // The transmit stamp may still wait in the error queue.
      stamps_read = true;
      ReadStamps(ch);
    }
    Answer(ch, answer);
  });
}

void ProbeEngine::ReadStamps(Channel& ch) {
  ReadErrorQueue(
      ch.socket,
      [&ch](const SentStamp& stamp) {
        auto it = ch.pending.find(KeyOf(stamp.key));
        if (it == ch.pending.end() || it->second.kernel_stamp) return;
        it->second.sent = stamp.sent;
        it->second.kernel_stamp = true;
      },
      [this, &ch](const EchoAnswer& answer) { Answer(ch, answer); });
}

void ProbeEngine::Answer(Channel& ch, const EchoAnswer& answer) {
  const uint32_t key = KeyOf(answer.key);
  auto it = ch.pending.find(key);
  if (it == ch.pending.end()) return;
  const Pending& p = it->second;
  timespec received = answer.received;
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
  Complete(ch, key, IcmpResult{answer.kind, AddressText(answer.from), elapsed});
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
