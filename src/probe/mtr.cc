#include "probe/mtr.h"

namespace reachmeter {

// Placeholder until the MTR runner lands.
MtrResult RunMTR(const std::string& destination, Duration, int64_t, int64_t) {
  MtrResult r;
  r.DestAddr = destination;
  return r;
}

}  // namespace reachmeter
