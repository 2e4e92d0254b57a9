#include "support/lab_tool.h"

#include <fmt/format.h>

namespace reachmeter::testing {

std::string LabServiceSettings(const std::string& log_path, int port) {
  return fmt::format(R"(
log:
  log_path: {}
  max_size: "10000000"
port: {}
icmp: {{interval: 5s}}
mtr: {{interval: 5s, timeout: 1s, max-hops: 8, count: 2}}
tcp: {{interval: 5s}}
http_get: {{interval: 5s}}
targets:
)",
                     log_path, port);
}

void LabToolTest::SetUp() {
  ip_ = FindProgram("ip");
  tool_ = FindProgram(tool_name_);
  if (!testlab::IsRoot()) GTEST_SKIP() << "the network lab needs root";
  if (ip_.empty() || tool_.empty()) GTEST_SKIP() << "ip or " << tool_name_ << " is not installed";
  testlab::LabTest::SetUp();
}

std::unique_ptr<ChildProcess> LabToolTest::StartInProber(const std::vector<std::string>& argv,
                                                         const std::string& dir) const {
  std::vector<std::string> full = {ip_, "netns", "exec", lab().Namespace("p")};
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<ChildProcess>(full, dir);
}

}  // namespace reachmeter::testing
