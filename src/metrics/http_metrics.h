#pragma once

// The HTTP GET family: a GET of each HTTPGet target's URL.

#include <functional>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/continuous_family.h"
#include "metrics/probe_family.h"
#include "metrics/status_board.h"
#include "probe/continuous_schedule.h"
#include "probe/http_get.h"
#include "probe/probe_context.h"
#include "probe/resolver.h"

namespace reachmeter {

class HTTPMetrics : public ProbeFamily {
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

  // GETs on scrape, or publishes the background GETs' (http_get.continuous).
  void Collect(const NetworkConfig* config, std::function<void()> done);
  void CollectMetrics(const MetricSink& sink) const;

  // Starts, re-plans or stops the background GETs for `config`.
  void PlanContinuous(const NetworkConfig* config);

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

  Runner get_;
  std::shared_ptr<const Desc> requests_desc_, duration_desc_;
  ContinuousFamily<GetProbes, GetKey> continuous_;
};

}  // namespace reachmeter
