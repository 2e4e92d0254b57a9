#include "metrics/reachmeter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>


namespace reachmeter {

Reachmeter::Reachmeter(std::shared_ptr<const StructuredLogger> logger,
                       std::shared_ptr<SafeConfig> config, const ProbeContext& context)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      pingMetrics_(logger_, context),
      tcpMetrics_(logger_, context),
      httpMetrics_(logger_, context),
      mtrMetrics_(logger_, context) {
  pingMetrics_.SetStatusBoard(board_);
  tcpMetrics_.SetStatusBoard(board_);
  httpMetrics_.SetStatusBoard(board_);
  mtrMetrics_.SetStatusBoard(board_);
}

Reachmeter::StatusView Reachmeter::StatusNow() const {
  StatusView view;
  view.config = config_ ? config_->Current() : nullptr;
  view.status = board_->Snapshot();
  // Continuous probing's state is newer than anything a scrape left.
  auto merge = [&](StatusFamily family, std::vector<StatusRow> rows) {
    auto& by_target = view.status.rows[static_cast<size_t>(family)];
    for (auto& row : rows) {
      auto& by_address = by_target[{row.name, row.host}];
      by_address.erase(std::string());
      std::string address = row.address;
      by_address.insert_or_assign(std::move(address), std::move(row));
    }
  };
  merge(StatusFamily::kPing, pingMetrics_.ContinuousStatus());
  merge(StatusFamily::kTcp, tcpMetrics_.ContinuousStatus());
  merge(StatusFamily::kHttpGet, httpMetrics_.ContinuousStatus());
  return view;
}

void Reachmeter::Describe(const DescSink& sink) {
  pingMetrics_.Describe(sink);
  tcpMetrics_.Describe(sink);
  httpMetrics_.Describe(sink);
  mtrMetrics_.Describe(sink);
}

void Reachmeter::CollectThen(const MetricSink& sink, std::function<void()> done) {
  // One record for the whole collection: a reload installs a new record
  // (atomically, never changing the old one), and this collection finishes
  // on the one it started with.
  std::shared_ptr<const NetworkConfig> record = config_ ? config_->Current() : nullptr;
  if (!record) {
    if (logger_) logger_->Warn("Config is nil");
    return done();
  }
  // The families probe side by side: a slow family does not delay the
  // others, and the scrape lasts as long as the slowest of them. None holds
  // a thread while it waits.
  struct Scrape {
    Reachmeter* self;
    std::shared_ptr<const NetworkConfig> record;
    // The collection's lines are written together, all of them by its end.
    std::optional<StructuredLogger::Batch> batch;
    MetricSink sink;
    std::function<void()> done;
    std::atomic<int> left{0};

    void FamilyDone() {
      if (left.fetch_sub(1) != 1) return;
      self->pingMetrics_.CollectMetrics(sink);
      self->tcpMetrics_.CollectMetrics(sink);
      self->httpMetrics_.CollectMetrics(sink);
      self->mtrMetrics_.CollectMetrics(sink);
      batch.reset();
      auto finished = std::move(done);
      finished();
    }
  };
  auto scrape = std::make_shared<Scrape>();
  scrape->self = this;
  scrape->record = std::move(record);
  if (logger_) scrape->batch.emplace(*logger_);
  scrape->sink = sink;
  scrape->done = std::move(done);
  // One more until every family has started.
  scrape->left = 5;
  auto timed = [this, scrape](const char* family) {
    return [this, scrape, family, start = std::chrono::steady_clock::now()] {
      recordDuration(family, std::chrono::steady_clock::now() - start);
      scrape->FamilyDone();
    };
  };
  const NetworkConfig* config = scrape->record.get();
  pingMetrics_.Collect(config, timed("ping"));
  tcpMetrics_.Collect(config, timed("tcp"));
  httpMetrics_.Collect(config, timed("http_get"));
  mtrMetrics_.Collect(config, timed("mtr"));
  scrape->FamilyDone();
}

void Reachmeter::recordDuration(const char* family, Duration took) {
  std::lock_guard lock(durations_mu_);
  for (auto& [name, last] : durations_) {
    if (name == family) {
      last = took;
      return;
    }
  }
  durations_.emplace_back(family, took);
}

std::vector<std::pair<std::string, Duration>> Reachmeter::LastCollectDurations() const {
  std::lock_guard lock(durations_mu_);
  return durations_;
}

Status Reachmeter::Start() {
  if (logger_) logger_->Info("Starting network monitors...");
  if (planner_.joinable() || !config_) return {};
  auto plan = [this](std::stop_token stop) {
    constexpr auto kPoll = std::chrono::seconds(1);
    constexpr auto kResolveEvery = std::chrono::seconds(30);
    std::shared_ptr<const NetworkConfig> planned;
    auto planned_at = std::chrono::steady_clock::time_point{};
    std::mutex mu;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      auto record = config_->Current();
      const auto now = std::chrono::steady_clock::now();
      const bool continuous = record && (record->ICMP.Continuous || record->MTR.Continuous ||
                                         record->TCP.Continuous || record->HTTPGet.Continuous);
      if (record != planned || (continuous && now - planned_at >= kResolveEvery)) {
        pingMetrics_.PlanContinuous(record.get());
        tcpMetrics_.PlanContinuous(record.get());
        httpMetrics_.PlanContinuous(record.get());
        mtrMetrics_.PlanContinuous(record.get());
        planned = std::move(record);
        planned_at = now;
      }
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, kPoll, [] { return false; });
    }
  };
  // std::system_error when the process may start no more threads.
  try {
    planner_ = std::jthread(std::move(plan));
  } catch (const std::system_error& e) {
    return Errorf("starting the planner of continuous probing: {}", e.what());
  }
  return {};
}

std::shared_ptr<Reachmeter> NewReachmeter(std::shared_ptr<const StructuredLogger> logger,
                                          std::shared_ptr<SafeConfig> config,
                                          const ProbeContext& context) {
  return std::make_shared<Reachmeter>(std::move(logger), std::move(config), context);
}

}  // namespace reachmeter
