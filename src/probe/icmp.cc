#include "probe/icmp.h"

namespace reachmeter {

// Placeholder until the ICMP exchange lands.
Result<IcmpResult> Icmp(const std::string&, int, int, Duration, int) { return IcmpResult{}; }

}  // namespace reachmeter
