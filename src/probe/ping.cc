#include "probe/ping.h"

namespace reachmeter {

// Placeholder until the ping runner lands.
PingResult Ping(const std::string& host, const std::string& address, Duration, int64_t count) {
  PingResult r;
  r.DestAddr = host;
  r.DestIp = address;
  r.DropRate = 1;
  r.SntSummary = count;
  r.SntFailSummary = count;
  return r;
}

}  // namespace reachmeter
