#pragma once

// A lab test that runs an outside program (prometheus, promtool) next to the
// binary in the prober namespace. Skips when not root, or when `ip` or the
// program is not installed.
//
//   class PromtoolE2E : public LabToolTest {
//    protected:
//     PromtoolE2E() : LabToolTest("promtool") {}
//   };
//   auto child = StartInProber({tool(), "--version"}, dir.path());

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/lab.h"
#include "support/support.h"

namespace reachmeter::testing {

// The settings head of the binary in these tests: logs to `log_path`, serves
// on `port`, probes every family every 5 s (MTR: 1 s per hop, 8 hops, 2
// rounds), and ends with "targets:", for the test's own target lines.
std::string LabServiceSettings(const std::string& log_path, int port);

// The binary itself in the prober namespace, started through `ip netns exec`
// (so the lab's hosts file applies) on one file: LabServiceSettings for
// `port`, then `targets` (target lines), and scraped from there.
//
//   LabBinary bin(lab(), "  - {name: far, host: target.lab, type: ICMP}\n", 9118);
//   ASSERT_TRUE(bin.WaitReady()) << bin.child().Stderr();
//   HttpResponse r = bin.Get("/metrics");
class LabBinary {
 public:
  LabBinary(const testlab::Lab& lab, const std::string& targets, int port);
  // Until it serves /healthz, at most 10 s.
  bool WaitReady();
  // One request from inside the prober namespace (at most 10 s, as HttpGet).
  HttpResponse Get(const std::string& path) const;
  // SIGTERM, then its exit status (nullopt when it is still running after 10 s).
  std::optional<int> Stop();
  ChildProcess& child() { return *child_; }

 private:
  const testlab::Lab& lab_;
  int port_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
};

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
