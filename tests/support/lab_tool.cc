#include "support/lab_tool.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>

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

LabBinary::LabBinary(const testlab::Lab& lab, const std::string& targets, int port)
    : lab_(lab), port_(port) {
  const std::string config =
      dir_.Write("reachmeter.yaml", LabServiceSettings(dir_.File("log/reachmeter.log"), port) +
                                        targets);
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{FindProgram("ip"), "netns", "exec", lab.Namespace("p"),
                               REACHMETER_BINARY, "-c", config, "--config.file=" + config},
      dir_.path());
}

bool LabBinary::WaitReady() {
  bool ready = false;
  lab_.RunInProber([&] {
    ready = WaitForHttp(LoopbackURL(port_, "/healthz"), std::chrono::seconds(10), child_.get());
  });
  return ready;
}

HttpResponse LabBinary::Get(const std::string& path) const {
  HttpResponse r;
  lab_.RunInProber([&] { r = HttpGet(LoopbackURL(port_, path)); });
  return r;
}

std::optional<int> LabBinary::Stop() {
  child_->Signal(SIGTERM);
  return child_->Wait(std::chrono::seconds(10));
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
