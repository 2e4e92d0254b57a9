#pragma once

// What the status page shows: the latest outcome per target address of each
// family, the latest hop table per traced address, the recent latency and
// loss of continuously probed addresses, and the last probe failures. The
// families write it as their probes end; the page only reads it, so opening
// the page never starts a probe. Everything is bounded: a fixed number of
// rows per family and failures in a ring.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "probe/mtr.h"
#include "probe/ping.h"

namespace reachmeter {

enum class StatusFamily { kPing, kTcp, kHttpGet, kMtr };
inline constexpr size_t kStatusFamilies = 4;

// One round of a continuously probed address: when it was sent, relative to
// the reading, and its latency, or none when it was lost.
struct StatusSample {
  Duration age{0};
  std::optional<Duration> latency{};
};

struct StatusRow {
  std::string name{};     // the target's name
  std::string host{};     // its host text (for HTTP GET the URL, password redacted)
  std::string address{};  // empty: the host did not resolve
  bool up = false;
  std::optional<double> loss{};  // 0..1
  // Ping: round trips of the answered echoes.
  std::optional<Duration> best{}, mean{}, worst{};
  // TCP: the connection time; HTTP GET: time to the answer.
  std::optional<Duration> elapsed{};
  std::optional<long> http_status{};
  std::string reason{};                          // why it is down, as the debug log says
  std::chrono::system_clock::time_point when{};  // of the result; unset: never probed
  // Continuous probing only: the rounds of the recent window, oldest first.
  std::vector<StatusSample> recent{};
  Duration window{0};
};

struct StatusHop {
  int64_t ttl = 0;
  std::string host{};  // "???" for a hop that never answered
  double loss = 0;     // 0..1
  int64_t sent = 0;
  Duration last{0}, avg{0}, best{0}, worst{0}, stdev{0};
};

struct StatusTrace {
  std::string name{};
  std::string host{};
  std::string address{};
  std::vector<StatusHop> hops{};
  std::chrono::system_clock::time_point when{};
};

struct StatusFailure {
  std::chrono::system_clock::time_point when{};
  StatusFamily family = StatusFamily::kPing;
  std::string name{};
  std::string address{};
  std::string reason{};
};

// A consistent copy of the board.
struct StatusSnapshot {
  // Per family, keyed by (name, host): the target's rows by address.
  using Rows = std::map<std::pair<std::string, std::string>, std::map<std::string, StatusRow>>;
  Rows rows[kStatusFamilies];
  std::map<std::pair<std::string, std::string>, StatusTrace> traces;  // by (name, address)
  std::vector<StatusFailure> failures;                                // newest first
};

// The outcomes of the last rounds of one continuously probed address, for
// its chart; the caller guards it.
class RecentRounds {
 public:
  static constexpr size_t kMaxRounds = 60;
  void Add(std::chrono::steady_clock::time_point at, std::optional<Duration> latency) {
    if (rounds_.size() >= kMaxRounds) rounds_.pop_front();
    rounds_.push_back({at, latency});
  }
  // Oldest first, aged from `now`.
  std::vector<StatusSample> Read(std::chrono::steady_clock::time_point now) const {
    std::vector<StatusSample> out;
    out.reserve(rounds_.size());
    for (const auto& [at, latency] : rounds_) out.push_back({now - at, latency});
    return out;
  }
  // From the oldest round kept to `now`.
  Duration Span(std::chrono::steady_clock::time_point now) const {
    return rounds_.empty() ? Duration{0} : now - rounds_.front().first;
  }

 private:
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::optional<Duration>>> rounds_;
};

class StatusBoard {
 public:
  static constexpr size_t kMaxRowsPerFamily = 16384;
  static constexpr size_t kMaxTraces = 4096;
  static constexpr size_t kMaxFailures = 50;

  // Keeps `row` as the latest of its address; an unresolved row (empty
  // address) replaces every address of its target, and a resolved one the
  // target's unresolved row.
  void Set(StatusFamily family, StatusRow row);
  void SetTrace(StatusTrace trace);
  void AddFailure(StatusFailure failure);

  StatusSnapshot Snapshot() const;

 private:
  using RowKey = std::pair<std::string, std::string>;
  // A family's targets ordered by their latest result (ties by key, as the
  // rows are ordered), so the one to drop when the family is full is found
  // without walking every row. The keys point into `rows_`.
  struct ByAge {
    bool operator()(const std::pair<std::chrono::system_clock::time_point, const RowKey*>& a,
                    const std::pair<std::chrono::system_clock::time_point, const RowKey*>& b)
        const {
      if (a.first != b.first) return a.first < b.first;
      return *a.second < *b.second;
    }
  };

  mutable std::mutex mu_;
  StatusSnapshot::Rows rows_[kStatusFamilies];
  std::set<std::pair<std::chrono::system_clock::time_point, const RowKey*>, ByAge>
      by_age_[kStatusFamilies];
  size_t row_count_[kStatusFamilies] = {};
  std::map<std::pair<std::string, std::string>, StatusTrace> traces_;
  std::deque<StatusFailure> failures_;  // oldest first
};

// The row of a ping series' outcome; a failed series is down with its error.
StatusRow PingStatusRow(const std::string& name, const std::string& host, const std::string& ip,
                        const Result<PingResult>& outcome,
                        std::chrono::system_clock::time_point when);
// A target that did not resolve; `reason` is the resolver's error, if any.
StatusRow UnresolvedStatusRow(const std::string& name, const std::string& host, std::string reason,
                              std::chrono::system_clock::time_point when);
// A trace's hop table.
StatusTrace TraceStatusOf(const std::string& name, const std::string& host,
                          const std::string& address, const MtrResult& result,
                          std::chrono::system_clock::time_point when);

// "ping", "tcp", "http_get", "mtr".
const char* StatusFamilyName(StatusFamily family);

}  // namespace reachmeter
