#include "metrics/config_reloader.h"

#include "log/logger.h"

namespace reachmeter {

ProbeConfigReloader::ProbeConfigReloader(std::string path, StartCollector start_collector)
    : path_(std::move(path)), start_collector_(std::move(start_collector)) {}

Status ProbeConfigReloader::Load() {
  std::lock_guard load(load_mu_);
  Status st;
  if (!path_.empty()) st = config_->ReloadConfig(path_);
  std::shared_ptr<Reachmeter> started;
  if (st && !path_.empty() && !collector()) started = start_collector_(config_);
  std::lock_guard lock(state_mu_);
  if (started) collector_ = std::move(started);
  state_.last_successful = st.has_value();
  if (st) state_.last_success = std::chrono::system_clock::now();
  return st;
}

Status ProbeConfigReloader::Reload(std::string_view via) {
  auto st = Load();
  if (!st) {
    log::LogErrorf("Reloading network config ({}) failed: {}", via, st.error().message);
  } else if (path_.empty()) {
    log::Infof("No network config file is set, nothing to reload ({})", via);
  } else {
    log::Infof("Network config reloaded ({}) from: {}", via, path_);
  }
  return st;
}

ProbeConfigReloader::State ProbeConfigReloader::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

std::shared_ptr<Reachmeter> ProbeConfigReloader::collector() const {
  std::lock_guard lock(state_mu_);
  return collector_;
}

}  // namespace reachmeter
