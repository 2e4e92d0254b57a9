#pragma once

// TCP port tests: non-blocking connects on an event loop, each with its own
// deadline, started at a paced rate.

#include <cstddef>
#include <functional>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "probe/event_loop.h"
#include "probe/paced_queue.h"

namespace reachmeter {

// The time-out of one connection attempt.
inline constexpr Duration kPortTestTimeout = std::chrono::seconds(3);

struct PortTestRequest {
  std::string address;    // an IP literal; the connection goes there only
  std::string port;       // a decimal 1..65535, as configured
  std::string source_ip;  // bound before the connect when set
  Duration timeout = kPortTestTimeout;
};

// The time from the connect call to the established connection, or why the
// port could not be reached.
using PortTestDone = std::function<void(Result<Duration>)>;

// How a port test ended, as continuous probing counts it: connected,
// refused (a reset), no answer within the time-out, or anything else.
enum class PortTestOutcome { kOk, kRefused, kTimeout, kError };
PortTestOutcome OutcomeOf(const Result<Duration>& result);

// Runs port tests on one event loop: its sockets belong to the network
// namespace of the loop's thread.
class PortTester {
 public:
  // Connections started per second at most, all tests together, and the
  // burst started at once.
  static constexpr double kConnectRate = 5'000;
  static constexpr double kConnectBurst = 200;

  // At most `max_in_flight` sockets open at once.
  PortTester(EventLoop& loop, size_t max_in_flight);
  ~PortTester();
  PortTester(const PortTester&) = delete;
  PortTester& operator=(const PortTester&) = delete;

  // Loop thread only. `done` runs later on the loop's thread, never inside
  // Start.
  void Start(PortTestRequest request, PortTestDone done);

 private:
  struct Attempt;
  void Connect(std::shared_ptr<Attempt> attempt);
  void Finish(const std::shared_ptr<Attempt>& attempt, Result<Duration> result);

  EventLoop& loop_;
  PacedQueue queue_;
};

}  // namespace reachmeter
