// The entry routine: set-up, the run task, the wait for a termination
// signal and the graceful stop.

#include "server/server.h"

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "server/signals.h"

namespace reachmeter {

Status Run(const std::string& name, std::string version, int argc, const char* const* argv) {
  IgnoreUnusedSignals();
  log::InitDefaultLog();
  auto registry = std::make_shared<MetricsRegistry>();
  std::vector<std::string> args(argv, argv + argc);
  auto server = std::make_shared<Server>(name, version, registry, std::move(args));
  log::Infof("{} version: {}\n", name, version);

  // The server and what it owns are left to the end of the process, which
  // follows at once, whether it stops here or after serving: a scrape past
  // the stop's deadline may still be using them, and destroying them would
  // wait for their probes, or for a probing engine whose loop could not
  // start its thread.
  static std::shared_ptr<Server> abandoned;
  abandoned = server;

  if (auto st = server->SetUp(); !st) {
    log::LogErrorf("SetUp error: {}", st.error().message);
    return st;
  }

  // From here on the signal task alone takes SIGINT and SIGTERM.
  BlockTerminationSignals();
  try {
    std::thread([server] {
      if (auto st = server->Run(); !st) {
        log::LogErrorf("Run error: {}", st.error().message);
        server->Exit(st.error());
        return;
      }
      server->Exit();
    }).detach();
  } catch (const std::system_error& e) {
    // No more threads for this process (its limit): nothing serves yet.
    log::LogErrorf("Run error: starting the server: {}", e.what());
    return Errorf("starting the server: {}", e.what());
  }

  server->WaitForExit();
  server->Stop();
  log::Infof("Exit exporter server completed");
  auto error = server->RunError();
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace reachmeter
