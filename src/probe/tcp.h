#pragma once

#include <string>

#include "common/duration.h"

namespace reachmeter {

struct PortTestResult {
  bool ok = false;
  Duration elapsed{0};
};

// The time-out of one connection attempt.
inline constexpr Duration kPortTestTimeout = std::chrono::seconds(3);

// Connects to `address`:`port` (non-blocking, 3-second time-out), bound to
// `source_ip` when it is set. The port must be a decimal 1..65535. `elapsed`
// runs from the connect call to the established connection. `host` is the
// target as configured; the connection goes to `address` only.
PortTestResult PortTest(const std::string& host, const std::string& address,
                        const std::string& port, const std::string& source_ip,
                        Duration timeout = kPortTestTimeout);

}  // namespace reachmeter
