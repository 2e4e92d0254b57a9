#pragma once

// The HTTP GET family: a GET of each HTTPGet target's URL.

#include <functional>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/base_metrics.h"
#include "metrics/continuous_family.h"
#include "metrics/status_board.h"
#include "probe/continuous_schedule.h"
#include "probe/http_get.h"
#include "probe/probe_context.h"
#include "probe/resolver.h"

namespace reachmeter {

class HTTPMetrics : public baseMetrics {
 public:
  // The exchange: started for every target of a scrape at once, it calls
  // `done` once, from any thread.
  using Runner = std::function<void(const std::string& url, HttpGetDone done)>;
  using Poster = std::function<void(std::function<void()>)>;
  // What replaces the context's engine where given: the exchange (on scrape
  // and in the background), and the transport background GETs are
  // scheduled on with how to run a task on its thread.
  struct Options {
    Runner get{};
    EchoTransport* transport = nullptr;
    Poster post{};
  };

  // GETs with the context's engine.
  HTTPMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context);
  HTTPMetrics(std::shared_ptr<const StructuredLogger> logger, ProbeContext context,
              Options options);

  // GETs on scrape, or, with http_get.continuous, publishes what the
  // background GETs have seen without waiting for any.
  // `done` runs once the results are written (at once when nothing is
  // probed), on the calling thread or one of the work pool's; `config`
  // stays valid until then.
  void Collect(const NetworkConfig* config, std::function<void()> done);
  void Describe(const DescSink& sink) const;
  void CollectMetrics(const MetricSink& sink) const;

  // Starts, re-plans or stops the background GETs for `config`.
  void PlanContinuous(const NetworkConfig* config);

  // Where outcomes are kept for the status page; set before the first
  // Collect or plan.
  void SetStatusBoard(std::shared_ptr<StatusBoard> board) { board_ = std::move(board); }
  // The status rows of the background GETs, read now (none while they are
  // off).
  std::vector<StatusRow> ContinuousStatus() const;


 private:
  struct GetKey {
    std::string name, url;
    auto operator<=>(const GetKey&) const = default;
  };
  struct GetState;
  using GetProbes = ContinuousProbes<GetKey, GetState>;

  // Writes one target's outcome; whether it answered.
  bool WriteResult(const Target& target, const Result<HttpAnswer>& answer, Duration elapsed);

  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<ProbeEngine> engine_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<WorkPool> pool_;
  Runner get_;
  std::shared_ptr<const Desc> requests_desc_, duration_desc_;
  ContinuousFamily<GetProbes, GetKey> continuous_;
  std::shared_ptr<StatusBoard> board_;
};

}  // namespace reachmeter
