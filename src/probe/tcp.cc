#include "probe/tcp.h"

namespace reachmeter {

// Placeholder until the port test lands.
PortTestResult PortTest(const std::string&, const std::string&, const std::string&,
                        const std::string&) {
  return {};
}

}  // namespace reachmeter
