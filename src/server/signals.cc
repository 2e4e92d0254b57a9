#include "server/signals.h"

#include <pthread.h>

#include <mutex>
#include <string>

#include "log/logger.h"

namespace reachmeter {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The termination signals and SIGHUP (reload), each taken by a task of its own.
sigset_t HandledSignals() {
  sigset_t set = TerminationSignals();
  sigaddset(&set, SIGHUP);
  return set;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace

ScopedSignalBlock::ScopedSignalBlock() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

ScopedSignalBlock::~ScopedSignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void BlockTerminationSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreUnusedSignals() {
  for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)sigaction(sig, &action, nullptr);
  }
}

void HandleSignals(std::function<void()> exit) {
  sigset_t set = TerminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log::Infof("service received signal: {}", SignalName(sig));
  static std::once_flag once;
  std::call_once(once, exit);
  // Later signals stay blocked in every thread, so they are ignored while the
  // stop runs its bounded course.
}

void HandleReloadSignals(std::function<void()> reload) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    log::Infof("service received signal: {}", "hangup");
    reload();
  }
}

}  // namespace reachmeter
