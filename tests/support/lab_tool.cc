/*
 * Root and both programs are checked before a lab is brought up; the child then runs inside the
 * prober namespace.
 */
#include "support/lab_tool.h"

namespace reachmeter::testing {

void LabToolTest::SetUp() {
  ip_ = FindProgram("ip");
  tool_ = FindProgram(tool_name_);
  if (!testlab::IsRoot()) GTEST_SKIP() << "the network lab needs root";
  if (ip_.empty() || tool_.empty()) GTEST_SKIP() << "ip or " << tool_name_ << " is not installed";
  // Last, since a skip above returns first and leaves no lab to bring up.
  testlab::LabTest::SetUp();
}

std::unique_ptr<ChildProcess> LabToolTest::StartInProber(const std::vector<std::string>& argv,
                                                         const std::string& dir) const {
  std::vector<std::string> full = {ip_, "netns", "exec", lab().Namespace("p")};
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<ChildProcess>(full, dir);
}

}  // namespace reachmeter::testing
