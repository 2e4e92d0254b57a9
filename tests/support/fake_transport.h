#pragma once

// An EchoTransport on a virtual clock: nothing is sent anywhere, each
// exchange is answered by a function of the test's, and timers and answers
// run in time order when the test drives the clock.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "probe/echo_transport.h"

namespace reachmeter::testing {

class FakeTransport : public EchoTransport {
 public:
  // Decides one exchange: an answer arrives after its Elapsed, an error
  // after the request's time-out, a result that matched nothing at once.
  using Network = std::function<Result<IcmpResult>(const EchoRequest&)>;

  explicit FakeTransport(Network network) : network_(std::move(network)) {}

  Clock::time_point Now() override { return now_; }
  TimerId After(Duration delay, std::function<void()> task) override;
  void Cancel(TimerId timer) override;
  void Send(EchoRequest request, EchoDone done) override;
  RouterBudget& Routers() override { return routers_; }
  std::string SourceFor(const std::string& destination) override {
    return source_for_ ? source_for_(destination) : "192.0.2.1";
  }
  // Where probes to a destination leave from (by default one address).
  void SetSourceFor(std::function<std::string(const std::string&)> f) {
    source_for_ = std::move(f);
  }

  // Runs everything due, in time order, until nothing is left.
  void RunUntilIdle();
  // Runs, in time order, everything due within `d` from now, then moves the
  // clock to the end of it (for schedules that never go idle).
  void RunFor(Duration d);

  struct Sent {
    Clock::time_point at;
    EchoRequest request;
  };
  const std::vector<Sent>& sent() const { return sent_; }
  // Requests leave this long after Send, as if they waited for a send rate
  // (by default at once); sent() has the time they left.
  void HoldSends(Duration d) { hold_ = d; }
  // Whether sent() records requests (long runs turn it off).
  void KeepSent(bool keep) { keep_sent_ = keep; }
  // Time passed on the virtual clock since the transport was made.
  Duration Elapsed() const { return now_ - start_; }

 private:
  struct Event {
    Clock::time_point at;
    std::function<void()> task;
  };
  // Runs the earliest event (there is one).
  void RunFirst();
  void Leave(EchoRequest request, EchoDone done);
  Network network_;
  std::function<std::string(const std::string&)> source_for_;
  RouterBudget routers_;
  Clock::time_point start_{std::chrono::hours(1)};
  Clock::time_point now_ = start_;
  TimerId next_id_ = 1;
  std::map<TimerId, Event> events_;
  std::set<std::pair<Clock::time_point, TimerId>> order_;
  std::vector<Sent> sent_;
  bool keep_sent_ = true;
  Duration hold_{0};
};

// Runs `start(transport, done)` on a fresh transport until it is idle and
// returns what `done` got.
template <typename T, typename Start>
T RunOnFake(FakeTransport& transport, Start start) {
  std::optional<T> out;
  start(transport, [&out](T value) { out = std::move(value); });
  transport.RunUntilIdle();
  return std::move(*out);
}

}  // namespace reachmeter::testing
