/*
 * Tests whether a TCP port accepts connections, with a non-blocking connect timed on an event
 * loop. Start hands an attempt to the paced queue, which runs Connect; from there an early error,
 * the deadline timer or the writable socket leads to Finish. Shared ownership keeps the attempt
 * alive across these steps. Finish closes the socket and posts the result, and OutcomeOf sorts a
 * result by its error text.
 */
#include "probe/tcp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "common/fd.h"
#include "probe/ip_address.h"

namespace reachmeter {

namespace {

using Clock = std::chrono::steady_clock;

// How a connection that timed out is reported (then "3000 ms").
constexpr char kNoAnswer[] = "connect: no answer within";

// Only a plain decimal 1..65535: no sign, no service name.
std::optional<uint16_t> ParsePort(const std::string& text) {
  // Five digits keep value at 99999 or less, so it cannot overflow: 70000 passes the loop and
  // fails the range check, while 00080 is read as 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

struct PortTester::Attempt {
  PortTestRequest request;
  PortTestDone done;
  UniqueFd fd;
  Clock::time_point start;
  EventLoop::TimerId deadline = 0;
  // The timer and the socket watch can both reach Finish; the first call sets this and a later one
  // is ignored.
  bool finished = false;
};

PortTester::PortTester(EventLoop& loop, size_t max_in_flight)
    : loop_(loop), queue_(loop, kConnectRate, kConnectBurst, max_in_flight) {}

PortTester::~PortTester() = default;

void PortTester::Start(PortTestRequest request, PortTestDone done) {
  auto attempt = std::make_shared<Attempt>();
  attempt->request = std::move(request);
  attempt->done = std::move(done);
  queue_.Submit([this, attempt] { Connect(attempt); });
}

void PortTester::Connect(std::shared_ptr<Attempt> a) {
  const PortTestRequest& req = a->request;
  auto port = ParsePort(req.port);
  if (!port) return Finish(a, Errorf("invalid port \"{}\"", req.port));
  auto dest = ParseSocketAddress(req.address, *port);
  if (!dest) return Finish(a, Errorf("invalid address \"{}\"", req.address));

  a->fd.Reset(::socket(dest->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!a->fd) return Finish(a, Errorf("socket: {}", ErrnoText(errno)));

  if (!req.source_ip.empty()) {
    auto src = ParseSocketAddress(req.source_ip);
    if (!src) return Finish(a, Errorf("invalid source address \"{}\"", req.source_ip));
    if (src->family() != dest->family()) {
      return Finish(a, Errorf("source address {} is not of the family of {}", req.source_ip,
                              req.address));
    }
    if (::bind(a->fd.get(), src->get(), src->size) != 0) {
      return Finish(a, Errorf("bind {}: {}", req.source_ip, ErrnoText(errno)));
    }
  }

  // Taken after the queue wait and the socket set-up, so neither counts as connect time or uses up
  // the time-out.
  a->start = Clock::now();
  if (::connect(a->fd.get(), dest->get(), dest->size) == 0) {
    return Finish(a, Clock::now() - a->start);
  }
  if (errno != EINPROGRESS) return Finish(a, Errorf("connect: {}", ErrnoText(errno)));

  const Duration timeout = req.timeout;
  a->deadline = loop_.AddTimer(a->start + timeout, [this, a, timeout] {
    // This timer has fired, so Finish must find no id left to cancel.
    a->deadline = 0;
    Finish(a, Errorf("{} {} ms", kNoAnswer,
                     std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  });
  auto watched = loop_.Watch(a->fd.get(), EPOLLOUT, [this, a](uint32_t) {
    // Taken at once: the time to the established connection.
    const auto now = Clock::now();
    int err = 0;
    socklen_t err_len = sizeof err;
    // A failed connect makes the socket writable too; SO_ERROR tells the two apart.
    if (::getsockopt(a->fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    if (err != 0) return Finish(a, Errorf("connect: {}", ErrnoText(err)));
    Finish(a, now - a->start);
  });
  if (!watched) Finish(a, std::unexpected(watched.error()));
}

PortTestOutcome OutcomeOf(const Result<Duration>& result) {
  if (result) return PortTestOutcome::kOk;
  const std::string& message = result.error().message;
  // The error text is all that carries the reason here, so the wording in Connect and these
  // comparisons must change together.
  if (message.starts_with(kNoAnswer)) return PortTestOutcome::kTimeout;
  if (message == "connect: " + ErrnoText(ECONNREFUSED)) return PortTestOutcome::kRefused;
  return PortTestOutcome::kError;
}

void PortTester::Finish(const std::shared_ptr<Attempt>& a, Result<Duration> result) {
  if (a->finished) return;
  a->finished = true;
  if (a->deadline != 0) loop_.CancelTimer(a->deadline);
  if (a->fd) {
    // Must come before the close: the kernel may give the freed descriptor number to another
    // socket while the loop still watches it.
    loop_.Unwatch(a->fd.get());
    a->fd.Reset();
  }
  // Never inside Start, and never inside the queue's pump.
  loop_.Post([this, done = std::move(a->done), result = std::move(result)] {
    // The slot is given back before done runs, so that a test started from done does not wait for
    // this one.
    queue_.Release();
    done(result);
  });
}

}  // namespace reachmeter
