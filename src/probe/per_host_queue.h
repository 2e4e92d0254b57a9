#pragma once

// A bound on the work in flight to each server at once: what comes beyond
// it waits its turn, in the order it came.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace reachmeter {

template <typename T>
class PerHostQueue {
 public:
  explicit PerHostQueue(size_t limit) : limit_(limit) {}

  // True when `item` may start now, and then counts as in flight to
  // `host`; false when it waits.
  bool Enter(const std::string& host, T item) {
    Host& h = hosts_[host];
    if (h.in_flight < limit_) {
      ++h.in_flight;
      return true;
    }
    h.waiting.push_back(std::move(item));
    return false;
  }

  // Ends one item in flight to `host`: the next that waits, if any, takes
  // its place and is returned to be started.
  std::optional<T> Leave(const std::string& host) {
    auto it = hosts_.find(host);
    if (it == hosts_.end()) return std::nullopt;
    Host& h = it->second;
    if (!h.waiting.empty()) {
      T next = std::move(h.waiting.front());
      h.waiting.pop_front();
      return next;
    }
    if (--h.in_flight == 0) hosts_.erase(it);
    return std::nullopt;
  }

  // Every item still waiting, for all hosts; they are no longer queued.
  std::vector<T> TakeWaiting() {
    std::vector<T> out;
    for (auto& [key, h] : hosts_) {
      for (auto& item : h.waiting) out.push_back(std::move(item));
      h.waiting.clear();
    }
    return out;
  }

 private:
  struct Host {
    size_t in_flight = 0;
    std::deque<T> waiting;
  };

  size_t limit_;
  std::map<std::string, Host> hosts_;
};

}  // namespace reachmeter
