#include "probe/continuous_schedule.h"

#include <algorithm>

namespace reachmeter {

// What the armed timer holds: the schedule while it lives, under a lock that
// its destructor takes too, so a tick never runs on a schedule going away.
struct ContinuousSchedule::Shared {
  std::mutex mu;
  ContinuousSchedule* owner = nullptr;
  EchoTransport::TimerId timer = 0;
};

ContinuousSchedule::ContinuousSchedule(EchoTransport& transport, Fire fire)
    : transport_(transport), fire_(std::move(fire)), shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
}

ContinuousSchedule::~ContinuousSchedule() {
  std::lock_guard lock(shared_->mu);
  shared_->owner = nullptr;
}

EchoTransport::Clock::time_point ContinuousSchedule::Due(size_t index) const {
  return round_start_ + interval_ * static_cast<int64_t>(index) / static_cast<int64_t>(n_);
}

void ContinuousSchedule::Plan(size_t n, Duration interval) {
  std::lock_guard lock(shared_->mu);
  const auto now = transport_.Now();
  if (interval != interval_ || round_start_ == EchoTransport::Clock::time_point{}) {
    interval_ = interval;
    round_start_ = now;
  }
  n_ = n;
  cursor_ = 0;
  while (cursor_ < n_ && Due(cursor_) < now) ++cursor_;
  if (shared_->timer != 0) {
    transport_.Cancel(shared_->timer);
    shared_->timer = 0;
  }
  if (n_ > 0) Arm();
}

void ContinuousSchedule::Arm() {
  if (cursor_ >= n_) {
    cursor_ = 0;
    round_start_ += interval_;
  }
  const auto due = Due(cursor_);
  shared_->timer =
      transport_.After(std::max(Duration{0}, due - transport_.Now()), [shared = shared_] {
        std::lock_guard lock(shared->mu);
        shared->timer = 0;
        if (shared->owner != nullptr) shared->owner->Tick();
      });
}

void ContinuousSchedule::Tick() {
  if (n_ == 0) return;
  const auto now = transport_.Now();
  // A loop that fell more than a round behind (a stalled thread) starts a
  // new round now rather than catching up in a burst.
  if (now - round_start_ > 2 * interval_) {
    round_start_ = now;
    cursor_ = 0;
  }
  while (true) {
    if (cursor_ >= n_) {
      cursor_ = 0;
      round_start_ += interval_;
    }
    if (Due(cursor_) > now) break;
    fire_(cursor_++);
  }
  Arm();
}

}  // namespace reachmeter
