#pragma once

// Probe results kept for a while per key, so that scrapes closer together
// than the TTL reuse a result instead of probing again.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/duration.h"

namespace reachmeter {

template <typename T>
class ResultCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ResultCache(Duration ttl) : ttl_(ttl) {}

  // Replaces the clock that ages entries (tests). Set before first use.
  void SetClock(Clock clock) { now_ = std::move(clock); }

  // The result stored under `key` if it is younger than the TTL, else null.
  std::shared_ptr<const T> Get(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (now_() - it->second.timestamp >= ttl_) return nullptr;
    return it->second.result;
  }

  // Stores `result` under `key`, stamped with the current time, and drops
  // the entries whose window has passed: keys that come and go (targets
  // that a request names once) are not kept for ever.
  void Set(const std::string& key, std::shared_ptr<const T> result) {
    const auto now = now_();
    std::unique_lock lock(mu_);
    while (!stored_.empty() && now - stored_.front().first >= ttl_) {
      auto it = entries_.find(stored_.front().second);
      // A key stored again since keeps its newer entry.
      if (it != entries_.end() && it->second.timestamp == stored_.front().first) {
        entries_.erase(it);
      }
      stored_.pop_front();
    }
    entries_[key] = Entry{std::move(result), now};
    stored_.emplace_back(now, key);
  }

  // Entries held, the expired ones not yet dropped included.
  size_t Size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<const T> result;
    std::chrono::steady_clock::time_point timestamp;
  };

  std::unordered_map<std::string, Entry> entries_;
  // Every Set in time order, for dropping entries once their window passed.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> stored_;
  mutable std::shared_mutex mu_;
  Duration ttl_;
  Clock now_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace reachmeter
