#pragma once

// The probe configuration of the running service: loaded at start-up and
// again on request (SIGHUP, POST /-/reload), from the one path given on the
// command line. The collector is created with the first configuration that
// loads and lives on across reloads, so its cached results and series stay.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/network_config.h"
#include "metrics/reachmeter.h"

namespace reachmeter {

class ProbeConfigReloader : public std::enable_shared_from_this<ProbeConfigReloader> {
 public:
  // Creates, registers and starts the collector over `config`; called once,
  // by the first load that succeeds. A failure fails that load.
  using StartCollector =
      std::function<Result<std::shared_ptr<Reachmeter>>(std::shared_ptr<SafeConfig>)>;

  // An empty `path` means no probe configuration: loads succeed and do nothing.
  ProbeConfigReloader(std::string path, StartCollector start_collector);

  // Reads and checks the whole file, then installs it; on failure the
  // current configuration stays. Loads run one at a time.
  Status Load();
  // Load, with the outcome logged: "Network config reloaded (<via>) from: <path>"
  // or "Reloading network config (<via>) failed: <error>".
  Status Reload(std::string_view via);
  // Reload on a thread of its own (the reloader must be owned by a
  // shared_ptr), then `done` with the outcome, on that thread. Requests that
  // come while a reload runs wait for it and share its outcome, so that a
  // flood of requests costs one load at a time.
  using Done = std::function<void(const Status&)>;
  void ReloadInBackground(std::string via, Done done);

  struct State {
    bool last_successful = false;
    // Wall-clock time of the last load that succeeded, if any did.
    std::optional<std::chrono::system_clock::time_point> last_success;
  };
  State state() const;

  // Null until a configuration has loaded.
  std::shared_ptr<Reachmeter> collector() const;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const StartCollector start_collector_;
  const std::shared_ptr<SafeConfig> config_ = std::make_shared<SafeConfig>();
  void LogOutcome(const Status& st, std::string_view via) const;
  void RunBackgroundReload(const std::string& via);
  void FinishBackgroundReload(const Status& st);

  std::mutex load_mu_;  // one load at a time
  std::mutex background_mu_;
  bool background_running_ = false;
  std::vector<Done> background_waiting_;  // for the running background reload
  mutable std::mutex state_mu_;
  State state_;
  std::shared_ptr<Reachmeter> collector_;
};

}  // namespace reachmeter
