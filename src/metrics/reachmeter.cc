#include "metrics/reachmeter.h"

namespace reachmeter {

Reachmeter::Reachmeter(std::shared_ptr<const StructuredLogger> logger,
                       std::shared_ptr<SafeConfig> config, std::shared_ptr<Resolver> resolver)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      resolver_(std::move(resolver)),
      pingMetrics_(logger_, resolver_),
      tcpMetrics_(logger_, resolver_),
      httpMetrics_(logger_, resolver_),
      mtrMetrics_(logger_, resolver_) {}

void Reachmeter::Describe(const DescSink& sink) {
  pingMetrics_.Describe(sink);
  tcpMetrics_.Describe(sink);
  httpMetrics_.Describe(sink);
  mtrMetrics_.Describe(sink);
}

// Placeholder until the collector lands.
void Reachmeter::Collect(const MetricSink&) {}

void Reachmeter::Start() { logger_->Info("Starting network monitors..."); }

std::shared_ptr<Reachmeter> NewReachmeter(std::shared_ptr<const StructuredLogger> logger,
                                          std::shared_ptr<SafeConfig> config) {
  return std::make_shared<Reachmeter>(std::move(logger), std::move(config), Resolver::New());
}

}  // namespace reachmeter
