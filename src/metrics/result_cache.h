#pragma once

// Probe results kept for a while per key, so that scrapes closer together
// than the TTL reuse a result instead of probing again.

#include <chrono>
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

  // Stores `result` under `key`, stamped with the current time.
  void Set(const std::string& key, std::shared_ptr<const T> result) {
    const auto now = now_();
    std::unique_lock lock(mu_);
    entries_[key] = Entry{std::move(result), now};
  }

 private:
  struct Entry {
    std::shared_ptr<const T> result;
    std::chrono::steady_clock::time_point timestamp;
  };

  std::unordered_map<std::string, Entry> entries_;
  mutable std::shared_mutex mu_;
  Duration ttl_;
  Clock now_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace reachmeter
