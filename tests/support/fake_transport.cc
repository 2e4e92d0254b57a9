/*
 * Simulates exchanges by turning each into a timed event. The pending events live in two
 * containers that must change together: events_ finds a task by its id, order_ sorts the same ids
 * by due time. Send reaches the network function through Leave, and the Run methods fire the
 * results.
 */
#include "support/fake_transport.h"

#include <algorithm>
#include <utility>

namespace reachmeter::testing {

EchoTransport::TimerId FakeTransport::After(Duration delay, std::function<void()> task) {
  const TimerId id = next_id_++;
  events_.emplace(id, Event{now_ + delay, std::move(task)});
  order_.emplace(now_ + delay, id);
  return id;
}

void FakeTransport::Cancel(TimerId timer) {
  auto it = events_.find(timer);
  // A timer that already ran is gone from events_, so cancelling it does nothing.
  if (it == events_.end()) return;
  order_.erase({it->second.at, timer});
  events_.erase(it);
}

void FakeTransport::Send(EchoRequest request, EchoDone done) {
  if (hold_ > Duration::zero()) {
    After(hold_, [this, request = std::move(request), done = std::move(done)]() mutable {
      Leave(std::move(request), std::move(done));
    });
    return;
  }
  Leave(std::move(request), std::move(done));
}

void FakeTransport::Leave(EchoRequest request, EchoDone done) {
  // Cleared before the request is copied into sent_, so the record holds no callback.
  if (request.sent) std::exchange(request.sent, nullptr)();
  if (keep_sent_) sent_.push_back({now_, request});
  Result<IcmpResult> result = network_(request);
  Duration after{0};
  if (!result) {
    after = request.timeout;
  } else if (result->Matched != MatchKind::kNone) {
    after = result->Elapsed;
  }
  After(after, [done = std::move(done), result = std::move(result)] { done(result); });
}

void FakeTransport::RunFirst() {
  // The earliest event first; among equal times, the one made first.
  const auto [at, id] = *order_.begin();
  order_.erase(order_.begin());
  auto it = events_.find(id);
  now_ = std::max(now_, at);
  // Moved out and erased before the call, because the task may add or cancel events itself.
  auto task = std::move(it->second.task);
  events_.erase(it);
  task();
}

void FakeTransport::RunFor(Duration d) {
  const Clock::time_point end = now_ + d;
  while (!order_.empty() && order_.begin()->first <= end) RunFirst();
  now_ = end;
}

void FakeTransport::RunUntilIdle() {
  while (!order_.empty()) RunFirst();
}

}  // namespace reachmeter::testing
