/*
 * Keeps count of the open connections against a limit and picks idle ones to close when a newcomer
 * needs room. Connections enter through Register, move in and out of the idle list with SetIdle
 * and leave through Unregister, which wakes WaitUntilEmpty and may resume accepting. One mutex
 * guards the lists and the flags kept in each connection. Closing is posted to the connection's
 * own executor, after the lock is released.
 */
#include "server/connection_registry.h"

#include <boost/asio/post.hpp>

namespace reachmeter::detail {

bool ConnectionRegistry::Register(RegisteredConnection* c) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  c->all_pos_ = all_.insert(all_.end(), c);
  c->registered_ = true;
  ++open_;
  return true;
}

// A connection that Register refused also comes here and is ignored, so open_ counts down only for
// those it counted up.
void ConnectionRegistry::Unregister(RegisteredConnection* c) {
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    if (!c->registered_) return;
    c->registered_ = false;
    all_.erase(c->all_pos_);
    if (c->in_idle_) idle_.erase(c->idle_pos_);
    c->in_idle_ = false;

    --open_;
    if (accept_paused_ && !closing_ && open_ < max_) {
      // Cleared under the lock, so one pause leads to one resume even when several connections
      // close together.
      accept_paused_ = false;
      resume = true;
    }
    emptied_.notify_all();
  }
  // Called without the lock, so the callback may use the registry itself.
  if (resume && on_room_) on_room_();
}

void ConnectionRegistry::SetIdle(RegisteredConnection* c, bool idle_now) {
  std::lock_guard lock(mu_);
  // A repeated call with the same state keeps the connection's place, so going from waiting to
  // reading does not make it look newer.
  if (!c->registered_ || c->in_idle_ == idle_now) return;
  if (idle_now) {
    c->idle_pos_ = idle_.insert(idle_.end(), c);
  } else {
    idle_.erase(c->idle_pos_);
  }
  c->in_idle_ = idle_now;
}

// The count is tested and the pause set under one lock; otherwise a close in between would see no
// pause and nothing would resume accepting.
ConnectionRegistry::Room ConnectionRegistry::PauseIfFull() {
  std::lock_guard lock(mu_);
  if (closing_) return Room::kClosing;
  if (open_ < max_) return Room::kFree;
  // Full: an idle connection makes room only once someone is waiting.
  accept_paused_ = true;
  return Room::kFull;
}

void ConnectionRegistry::MakeRoom() {
  std::shared_ptr<RegisteredConnection> victim;
  {
    std::lock_guard lock(mu_);
    // With every connection being answered, the newcomer waits in the
    // backlog until one closes.
    if (accept_paused_ && !closing_ && open_ >= max_) victim = TakeOldestIdleLocked();
  }
  Evict(std::move(victim));
}

void ConnectionRegistry::EvictOldestIdle() {
  std::shared_ptr<RegisteredConnection> victim;
  {
    std::lock_guard lock(mu_);
    victim = TakeOldestIdleLocked();
  }
  Evict(std::move(victim));
}

std::shared_ptr<RegisteredConnection> ConnectionRegistry::TakeOldestIdleLocked() {
  while (!idle_.empty()) {
    RegisteredConnection* c = idle_.front();
    idle_.pop_front();
    c->in_idle_ = false;
    // Null while the connection is on its way out, which frees its slot anyway.
    if (auto sp = c->weak_from_this().lock()) return sp;
  }
  return nullptr;
}

void ConnectionRegistry::Evict(std::shared_ptr<RegisteredConnection> victim) {
  if (victim) {
    boost::asio::post(victim->executor(), [victim] { victim->CloseIfEvictable(); });
  }
}

bool ConnectionRegistry::Full() const {
  std::lock_guard lock(mu_);
  return open_ >= max_;
}

void ConnectionRegistry::Close() {
  std::vector<std::shared_ptr<RegisteredConnection>> all;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that collects the list: a connection is either in the list or
    // refused by Register.
    closing_ = true;
    for (RegisteredConnection* c : all_) {
      if (auto sp = c->weak_from_this().lock()) all.push_back(std::move(sp));
    }
  }
  // Without the lock: the last owner of a connection takes it.
  for (auto& sp : all) boost::asio::post(sp->executor(), [sp] { sp->CloseUnlessAnswering(); });
}

bool ConnectionRegistry::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return emptied_.wait_until(lock, deadline, [&] { return open_ == 0; });
}

size_t ConnectionRegistry::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace reachmeter::detail
