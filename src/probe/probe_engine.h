#pragma once

// The probing engine: one event loop and one ICMP socket per address family
// for every echo exchange in flight, whatever the number of targets and
// scrapes. Answers are demultiplexed by identifier and sequence number,
// round trips are timed by the kernel (transmit and receive time stamps),
// deadlines count from the send, and sends are paced by a global rate.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "probe/echo_transport.h"
#include "probe/event_loop.h"
#include "probe/icmp_socket.h"
#include "probe/router_budget.h"

namespace reachmeter {

class PortTester;
class HttpClient;
struct EchoAnswer;

class ProbeEngine : public EchoTransport {
 public:
  // Echo requests the engine sends per second at most, all exchanges
  // together, and the burst it may send at once: answers to a burst arrive
  // together, and the socket's receive buffer must hold them.
  static constexpr double kSendRate = 10'000;
  static constexpr double kSendBurst = 100;

  // Opens the sockets in the calling thread's network namespace and starts
  // the loop. Sockets belong to the namespace they were opened in: probing
  // from another namespace takes an engine made there.
  ProbeEngine();
  ~ProbeEngine() override;

  // Why the ICMP socket of a family (AF_INET, AF_INET6) could not be opened,
  // if it could not: every exchange of that family then fails with this
  // error.
  std::optional<Error> SocketError(int family = AF_INET) const;
  // The kind of socket a family's exchanges go through.
  SocketKind Kind(int family = AF_INET) const;

  // Why the engine cannot run exchanges, if it cannot: its loop has no
  // descriptors, or it cannot watch its ICMP sockets. Every exchange then
  // fails (with this or another error) instead of waiting.
  const std::optional<Error>& StartError() const { return start_error_; }

  // Runs `task` on the engine's thread. Safe from any thread.
  void Post(std::function<void()> task) { loop_.Post(std::move(task)); }

  // EchoTransport, for the engine's thread only.
  Clock::time_point Now() override { return Clock::now(); }
  TimerId After(Duration delay, std::function<void()> task) override;
  void Cancel(TimerId timer) override { loop_.CancelTimer(timer); }
  void Send(EchoRequest request, EchoDone done) override;
  RouterBudget& Routers() override { return routers_; }
  std::string SourceFor(const std::string& destination) override;
  // Echo requests that wait for the send rate, for the engine's thread only.
  std::size_t Waiting() const;

  // The other probes run on the same loop, for the engine's thread only:
  // port tests, and HTTP GETs (one client per engine, so that connections
  // and TLS sessions are reused across targets and scrapes). Made on first
  // use, in the engine's network namespace.
  EventLoop& Loop() { return loop_; }
  PortTester& Ports();
  HttpClient& Http();

 private:
  struct Queued;
  struct Pending;
  struct Channel;
  struct State;

  void Pump();
  bool Transmit(Queued& q);
  void OnSocket(Channel& ch);
  void ReadStamps(Channel& ch);
  void Answer(Channel& ch, const EchoAnswer& answer);
  void OnDeadline(Channel& ch, uint32_t key, uint64_t serial);
  void Complete(Channel& ch, uint32_t key, Result<IcmpResult> result);

  RouterBudget routers_;
  std::optional<Error> start_error_;
  // Closed on the loop's thread before it stops.
  std::unique_ptr<PortTester> ports_;
  std::unique_ptr<HttpClient> http_;
  // Holds the sockets, closed after the loop's thread has stopped.
  std::unique_ptr<State> state_;
  // Last: the loop's thread must stop before the state it uses goes away.
  EventLoop loop_;
};

}  // namespace reachmeter
