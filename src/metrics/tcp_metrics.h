#pragma once

// The TCP family: a port test of every address of each TCP target.

#include <functional>
#include <memory>
#include <string>

#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/base_metrics.h"
#include "probe/resolver.h"

namespace reachmeter {

class TCPMetrics : public baseMetrics {
 public:
  TCPMetrics(std::shared_ptr<const StructuredLogger> logger, std::shared_ptr<Resolver> resolver);

  void Collect(const NetworkConfig* config);
  void Describe(const DescSink& sink) const { baseMetrics::Describe(sink); }
  void CollectMetrics(const MetricSink& sink) const { baseMetrics::Collect(sink); }

 private:
  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<Resolver> resolver_;
};

}  // namespace reachmeter
