/*
 * Turns one asynchronous echo exchange into a blocking call: the engine supplies the transport,
 * and the completion callback carries the result back to the caller.
 */
#include "probe/icmp.h"

#include "probe/probe_engine.h"

namespace reachmeter {

Result<IcmpResult> Icmp(const std::string& destination, int ttl, int identifier, Duration timeout,
                        int sequence) {
  EchoRequest request{destination, ttl, identifier, timeout, sequence};
  return ProbeEngine::ForThisNamespace()->Run<Result<IcmpResult>>(
      [request](EchoTransport& transport, std::function<void(Result<IcmpResult>)> done) {
        transport.Send(request, std::move(done));
      });
}

}  // namespace reachmeter
