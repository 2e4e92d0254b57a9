#pragma once

// The exporter's own metrics, exposed after the probe families: build
// information, the usual process metrics (from /proc), how long each family
// took in the last collection, and the outcome of the last configuration load.

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "metrics/collector.h"
#include "metrics/config_reloader.h"

namespace reachmeter {

struct ProcessStats {
  double cpu_seconds = 0;  // user + system
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  double open_fds = 0;
  std::optional<double> max_fds;  // none when unlimited
};

// The calling process's figures, from /proc/self and /proc/stat.
Result<ProcessStats> ReadProcessStats();

class SelfMetrics : public Collector {
 public:
  // `reloader` may be null: no collection durations, no reload state.
  SelfMetrics(std::string version, std::string revision,
              std::shared_ptr<const ProbeConfigReloader> reloader);

  void Describe(const DescSink& sink) override;
  // A failure to read /proc leaves the process metrics out of that scrape.
  void Collect(const MetricSink& sink) override;

 private:
  std::string version_;
  std::string revision_;
  std::shared_ptr<const ProbeConfigReloader> reloader_;
  std::shared_ptr<const Desc> build_info_, cpu_, resident_, virtual_, open_fds_, max_fds_,
      start_time_, collect_duration_, reload_ok_, reload_time_;
};

}  // namespace reachmeter
