/*
 * Sets up what the probe families have in common: the context's handles, the descriptors of
 * continuous series that follow the base store's, and the callback that closes a scrape.
 */
#include "metrics/probe_family.h"

namespace reachmeter {

ProbeFamily::ProbeFamily(std::string prefix, std::shared_ptr<const StructuredLogger> logger,
                         const ProbeContext& context)
    : baseMetrics(std::move(prefix)),
      logger_(std::move(logger)),
      engine_(context.engine),
      resolver_(context.resolver),
      work_pool_(context.pool) {}

void ProbeFamily::Describe(const DescSink& sink) const {
  baseMetrics::Describe(sink);
  for (const auto& desc : continuous_descs_) sink(desc);
}

std::shared_ptr<const Desc> ProbeFamily::addContinuousDesc(Desc desc) {
  // Kept here as well as returned, so that Describe can announce it.
  continuous_descs_.push_back(std::make_shared<const Desc>(std::move(desc)));
  return continuous_descs_.back();
}

std::function<void(std::function<void()>)> ProbeFamily::PostOnEngine() const {
  return [engine = engine_](std::function<void()> task) { engine->Post(std::move(task)); };
}

std::function<void()> ProbeFamily::CountTargetsThen(double count, std::function<void()> done) {
  // Holds a bare this: the family must outlive the callback.
  return [this, count, done = std::move(done)] {
    setMetricWithLabels("targets", nullptr, count);
    done();
  };
}

}  // namespace reachmeter
