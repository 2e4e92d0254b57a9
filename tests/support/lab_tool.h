#pragma once

// A lab test that runs an outside program (prometheus, promtool) in the
// prober namespace, next to the binary (a Service in the lab). Skips when not
// root, or when `ip` or the program is not installed.
//
//   class PromtoolE2E : public LabToolTest {
//    protected:
//     PromtoolE2E() : LabToolTest("promtool") {}
//   };
//   auto child = StartInProber({tool(), "--version"}, dir.path());

#include <memory>
#include <string>
#include <vector>

#include "support/lab.h"
#include "support/support.h"

namespace reachmeter::testing {

class LabToolTest : public testlab::LabTest {
 protected:
  explicit LabToolTest(std::string tool) : tool_name_(std::move(tool)) {}
  void SetUp() override;

  const std::string& ip() const { return ip_; }
  // The program's full path.
  const std::string& tool() const { return tool_; }

  // Starts `argv` in the prober namespace through `ip netns exec`, so the
  // lab's hosts file and resolver configuration apply; output goes to `dir`.
  std::unique_ptr<ChildProcess> StartInProber(const std::vector<std::string>& argv,
                                              const std::string& dir) const;

 private:
  std::string tool_name_;
  std::string ip_;
  std::string tool_;
};

}  // namespace reachmeter::testing
