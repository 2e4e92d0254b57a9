/*
 * Loads run one at a time under load_mu_, and their outcome is published under state_mu_, so a
 * reader of the state or the collector waits for a short copy and not for the file. Reload adds
 * the log line. The background path runs Reload on a detached thread and hands its outcome to the
 * callbacks queued meanwhile; background_mu_ guards that queue and its running flag.
 */
#include "metrics/config_reloader.h"

#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "log/logger.h"

namespace reachmeter {

ProbeConfigReloader::ProbeConfigReloader(std::string path, StartCollector start_collector)
    : path_(std::move(path)), start_collector_(std::move(start_collector)) {}

Status ProbeConfigReloader::Load() {
  std::lock_guard load(load_mu_);
  Status st;
  std::shared_ptr<Reachmeter> started;
  // A file too large for the memory left ends in std::bad_alloc: that is a
  // failed load like any other, not the end of the process.
  try {
    if (!path_.empty()) st = config_->ReloadConfig(path_);
    // Checked with load_mu_ held, so two loads cannot both find no collector and start one. After
    // a failed start collector_ is still null, and the next load tries again.
    if (st && !path_.empty() && !collector()) {
      auto made = start_collector_(config_);
      if (made) {
        started = std::move(*made);
      } else {
        st = std::unexpected(made.error());
      }
    }
  } catch (const std::bad_alloc&) {
    st = MakeError("out of memory");
  } catch (const std::exception& e) {
    st = MakeError(e.what());
  } catch (...) {
    st = MakeError("unknown exception");
  }
  std::lock_guard lock(state_mu_);
  if (started) collector_ = std::move(started);
  state_.last_successful = st.has_value();
  // A failed load leaves the time of the earlier success in place.
  if (st) state_.last_success = std::chrono::system_clock::now();
  return st;
}

Status ProbeConfigReloader::Reload(std::string_view via) {
  Status st = Load();
  LogOutcome(st, via);
  return st;
}

void ProbeConfigReloader::LogOutcome(const Status& st, std::string_view via) const {
  if (!st) {
    log::LogErrorf("Reloading network config ({}) failed: {}", via, st.error().message);
  } else if (path_.empty()) {
    log::Infof("No network config file is set, nothing to reload ({})", via);
  } else {
    log::Infof("Network config reloaded ({}) from: {}", via, path_);
  }
}

void ProbeConfigReloader::ReloadInBackground(std::string via, Done done) {
  {
    std::lock_guard lock(background_mu_);
    background_waiting_.push_back(std::move(done));
    if (background_running_) return;
    background_running_ = true;
  }
  try {
    // The thread is detached, so it holds a reference of its own to the reloader. The name is
    // copied, not moved, because the handler below still logs it.
    std::thread([self = shared_from_this(), via] { self->RunBackgroundReload(via); }).detach();
  } catch (const std::exception& e) {
    // No thread to load on (a process limit): the reload fails like any other.
    Status st = Errorf("starting the reload: {}", e.what());
    {
      std::lock_guard lock(state_mu_);
      state_.last_successful = false;
    }
    LogOutcome(st, via);
    FinishBackgroundReload(st);
  }
}

void ProbeConfigReloader::RunBackgroundReload(const std::string& via) {
  FinishBackgroundReload(Reload(via));
}

void ProbeConfigReloader::FinishBackgroundReload(const Status& st) {
  std::vector<Done> waiting;
  {
    std::lock_guard lock(background_mu_);
    // The queue is taken and the flag cleared under one lock: a later request starts a new load
    // instead of joining a finished one. The callbacks run unlocked, so one may request another
    // reload.
    waiting.swap(background_waiting_);
    background_running_ = false;
  }
  for (auto& done : waiting) done(st);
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
