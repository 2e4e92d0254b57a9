#pragma once

// GET /probe?target=T&module=M[&name=N]: one probe of a target that the
// request names, answered in the metrics path's formats.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "metrics/probe_module.h"
#include "server/http.h"

namespace reachmeter {

// What a scrape waits less than Prometheus's own time-out, so that the
// answer arrives before Prometheus gives up.
inline constexpr Duration kScrapeTimeoutMargin = std::chrono::milliseconds(500);

// The time a probe may take, from the X-Prometheus-Scrape-Timeout-Seconds
// header's value: the time-out less the margin (at most a tenth of it).
// Nothing when the value is not a positive number of seconds.
std::optional<Duration> ProbeBudget(std::string_view scrape_timeout_header);

Handler ProbeHandler(std::shared_ptr<ProbeModules> probes);

}  // namespace reachmeter
