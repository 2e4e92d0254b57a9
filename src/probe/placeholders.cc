// Placeholders until probing lands; each is replaced by its own file.
#include "probe/icmp.h"
#include "probe/icmp_id.h"
#include "probe/mtr.h"
#include "probe/ping.h"
#include "probe/stats.h"
#include "probe/tcp.h"

namespace reachmeter {

// Yields a default result as a value, not an error, so a caller testing only the Result sees
// success.
Result<IcmpResult> Icmp(const std::string&, int, int, Duration, int) { return IcmpResult{}; }
PingResult Ping(const std::string& host, const std::string& address, Duration, int64_t count) {
  PingResult r;
  r.DestAddr = host;
  r.DestIp = address;
  // Set by hand because the field defaults to 0, which would read as no loss; a count of 5 gives 5
  // sent, 5 failed, rate 1.
  r.DropRate = 1;
  r.SntSummary = count;
  r.SntFailSummary = count;
  return r;
}
// Hops and HopSummaryMap stay empty, whatever hop limit or count is asked for.
MtrResult RunMTR(const std::string& destination, Duration, int64_t, int64_t) {
  MtrResult r;
  r.DestAddr = destination;
  return r;
}
PortTestResult PortTest(const std::string&, const std::string&, const std::string&,
                        const std::string&) {
  return {};
}

}  // namespace reachmeter
