// The entry routine: set-up, the run task, the wait for a termination
// signal and the graceful stop.

#include "server/server.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "server/signals.h"

namespace reachmeter {

namespace {

constexpr const char kDefaultVersion[] = "1.0.0";

}  // namespace

Status Run(const std::string& name, std::string version, int argc, const char* const* argv) {
  IgnoreUnusedSignals();
  log::InitDefaultLog();
  if (version.empty()) version = kDefaultVersion;
  auto registry = std::make_shared<MetricsRegistry>();
  std::vector<std::string> args(argv, argv + argc);
  auto server = std::make_shared<Server>(name, version, registry, std::move(args));
  log::Infof("{} version: {}\n", name, version);

  if (auto st = server->SetUp(); !st) {
    log::LogErrorf("SetUp error: {}", st.error().message);
    return st;
  }

  // From here on the signal task alone takes SIGINT and SIGTERM.
  BlockTerminationSignals();
  std::thread([server] {
    if (auto st = server->Run(); !st) {
      log::LogErrorf("Run error: {}", st.error().message);
      server->Exit(st.error());
      return;
    }
    server->Exit();
  }).detach();

  server->WaitForExit();
  server->Stop();
  log::Infof("Exit exporter server completed");
  if (auto error = server->RunError()) return std::unexpected(*error);
  return {};
}

}  // namespace reachmeter
