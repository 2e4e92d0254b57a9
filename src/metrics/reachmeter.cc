#include "metrics/reachmeter.h"

#include <functional>
#include <initializer_list>
#include <vector>

#include "common/parallel.h"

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

void Reachmeter::Collect(const MetricSink& sink) {
  // The record is installed once before this collector exists and never
  // replaced, so it is read without the holder's lock.
  std::shared_ptr<const NetworkConfig> record = config_ ? config_->Current() : nullptr;
  if (!record) {
    if (logger_) logger_->Warn("Config is nil");
    return;
  }
  // The families probe side by side: a slow family does not delay the
  // others, and the scrape lasts as long as the slowest of them. A family
  // with no target of its types has nothing to wait for and takes no thread.
  auto has = [&](std::initializer_list<const char*> types) {
    for (const Target& t : record->Targets) {
      for (const char* type : types) {
        if (t.Type == type) return true;
      }
    }
    return false;
  };
  std::vector<std::function<void()>> busy, idle;
  auto add = [&](bool has_targets, std::function<void()> collect) {
    (has_targets ? busy : idle).push_back(std::move(collect));
  };
  add(has({"ICMP", "ICMP+MTR"}), [&] { pingMetrics_.Collect(record.get()); });
  add(has({"TCP"}), [&] { tcpMetrics_.Collect(record.get()); });
  add(has({"HTTPGet"}), [&] { httpMetrics_.Collect(record.get()); });
  add(has({"MTR", "ICMP+MTR"}), [&] { mtrMetrics_.Collect(record.get()); });
  for (auto& collect : idle) collect();
  ParallelFor(busy.size(), busy.size(), [&](size_t i) { busy[i](); });

  pingMetrics_.CollectMetrics(sink);
  tcpMetrics_.CollectMetrics(sink);
  httpMetrics_.CollectMetrics(sink);
  mtrMetrics_.CollectMetrics(sink);
}

void Reachmeter::Start() {
  if (logger_) logger_->Info("Starting network monitors...");
}

std::shared_ptr<Reachmeter> NewReachmeter(std::shared_ptr<const StructuredLogger> logger,
                                          std::shared_ptr<SafeConfig> config) {
  // The probing engine opens its socket and starts its loop now rather than
  // on the first scrape.
  ProbeEngine::ForThisNamespace();
  return std::make_shared<Reachmeter>(std::move(logger), std::move(config), Resolver::New());
}

}  // namespace reachmeter
