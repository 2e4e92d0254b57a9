/*
 * Keeps the status page's data in bounded containers behind one mutex, and turns probe outcomes
 * into the rows and hop tables they hold. Callers build a row or trace with the free functions,
 * which need no lock, and hand it over by value; Snapshot copies everything out under the lock.
 * For each family, Set has to change three things together: the rows by target, the index of
 * targets by age, and the number of rows over all targets. Traces have no such index and are
 * scanned when full.
 */
#include "metrics/status_board.h"

#include <algorithm>
#include <iterator>

namespace reachmeter {

namespace {

// Drops the entry whose latest result is the oldest: the board keeps what
// was probed most recently when configurations grow past its bound.
template <typename Map, typename WhenOf>
void DropOldest(Map& map, WhenOf when_of) {
  auto oldest = std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
    return when_of(a.second) < when_of(b.second);
  });
  if (oldest != map.end()) map.erase(oldest);
}

// A target is as old as its most recently probed address: rows from 10:00 and 10:05 give 10:05.
std::chrono::system_clock::time_point LatestOf(const std::map<std::string, StatusRow>& rows) {
  std::chrono::system_clock::time_point latest{};
  for (const auto& [address, row] : rows) latest = std::max(latest, row.when);
  return latest;
}

}  // namespace

const char* StatusFamilyName(StatusFamily family) {
  switch (family) {
    case StatusFamily::kPing:
      return "ping";
    case StatusFamily::kTcp:
      return "tcp";
    case StatusFamily::kHttpGet:
      return "http_get";
    case StatusFamily::kMtr:
      return "mtr";
  }
  return "";
}

void StatusBoard::Set(StatusFamily family, StatusRow row) {
  const auto f = static_cast<size_t>(family);
  std::lock_guard lock(mu_);
  auto& rows = rows_[f];
  auto& by_age = by_age_[f];
  RowKey key{row.name, row.host};
  auto it = rows.find(key);
  if (it == rows.end()) {
    // Only a target new to the family evicts others, and whole targets go: at 16384 rows, dropping
    // one with three addresses leaves 16381.
    while (row_count_[f] >= kMaxRowsPerFamily && !by_age.empty()) {
      auto oldest = rows.find(*by_age.begin()->second);
      // The index entry goes before the row does, because ByAge reads the key through a pointer
      // into the row's map node.
      by_age.erase(by_age.begin());
      row_count_[f] -= oldest->second.size();
      rows.erase(oldest);
    }
    it = rows.emplace(std::move(key), std::map<std::string, StatusRow>{}).first;
  } else {
    // The entry must come out under its old time, before the rows change, or the lookup would miss
    // it and leave a stale one behind.
    by_age.erase({LatestOf(it->second), &it->first});
  }
  auto& by_address = it->second;
  const size_t before = by_address.size();
  if (row.address.empty()) {
    by_address.clear();
  } else {
    by_address.erase(std::string());
  }
  // Copied first, since the row that owns the address is moved in the same call.
  std::string address = row.address;
  by_address.insert_or_assign(std::move(address), std::move(row));
  // For example, 10 rows where an unresolved row replaces three addresses: 10 - 3 + 1 = 8.
  row_count_[f] = row_count_[f] - before + by_address.size();
  // Map nodes do not move, so the key's address holds until the target is erased.
  by_age.emplace(LatestOf(by_address), &it->first);
}

void StatusBoard::SetTrace(StatusTrace trace) {
  std::lock_guard lock(mu_);
  std::pair<std::string, std::string> key{trace.name, trace.address};
  // Replacing a trace already on the board evicts nothing.
  if (traces_.find(key) == traces_.end() && traces_.size() >= kMaxTraces) {
    DropOldest(traces_, [](const StatusTrace& t) { return t.when; });
  }
  traces_.insert_or_assign(std::move(key), std::move(trace));
}

void StatusBoard::AddFailure(StatusFailure failure) {
  std::lock_guard lock(mu_);
  if (failures_.size() >= kMaxFailures) failures_.pop_front();
  failures_.push_back(std::move(failure));
}

StatusRow PingStatusRow(const std::string& name, const std::string& host, const std::string& ip,
                        const Result<PingResult>& outcome,
                        std::chrono::system_clock::time_point when) {
  StatusRow row{.name = name, .host = host, .address = ip, .when = when};
  if (!outcome) {
    row.loss = 1;
    row.reason = outcome.error().message;
    return row;
  }
  row.up = outcome->Success;
  row.loss = outcome->DropRate;
  if (outcome->Success) {
    row.best = outcome->BestTime;
    row.mean = outcome->AvgTime;
    row.worst = outcome->WorstTime;
  } else {
    // An unsuccessful series counts as fully lost, whatever its drop rate said.
    row.loss = 1;
    row.reason = "no answer";
  }
  return row;
}

StatusRow UnresolvedStatusRow(const std::string& name, const std::string& host, std::string reason,
                              std::chrono::system_clock::time_point when) {
  // The address stays empty, which is what makes Set replace every other row of the target.
  return StatusRow{.name = name, .host = host, .reason = std::move(reason), .when = when};
}

StatusTrace TraceStatusOf(const std::string& name, const std::string& host,
                          const std::string& address, const MtrResult& result,
                          std::chrono::system_clock::time_point when) {
  StatusTrace trace{.name = name, .host = host, .address = address, .when = when};
  trace.hops.reserve(result.Hops.size());
  for (const IcmpHop& hop : result.Hops) {
    trace.hops.push_back(StatusHop{.ttl = hop.TTL,
                                   .host = hop.AddressTo == "unknown" ? "???" : hop.AddressTo,
                                   .loss = hop.Loss,
                                   .sent = hop.Snt,
                                   .last = hop.LastTime,
                                   .avg = hop.AvgTime,
                                   .best = hop.BestTime,
                                   .worst = hop.WorstTime,
                                   .stdev = hop.UncorrectedSDTime});
  }
  return trace;
}

// One lock covers the whole copy, so rows, traces and failures belong to the same moment.
StatusSnapshot StatusBoard::Snapshot() const {
  StatusSnapshot s;
  std::lock_guard lock(mu_);
  for (size_t f = 0; f < kStatusFamilies; ++f) s.rows[f] = rows_[f];
  s.traces = traces_;
  s.failures.assign(failures_.rbegin(), failures_.rend());
  return s;
}

}  // namespace reachmeter
