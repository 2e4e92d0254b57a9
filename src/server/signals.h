#pragma once

// The process's signals: SIGINT and SIGTERM end it gracefully, SIGHUP reloads
// the probe configuration. Each is taken by a task of its own with sigwait,
// so every other thread keeps them blocked.

#include <signal.h>

#include <functional>

namespace reachmeter {

// Threads started during set-up must not take a handled signal: a
// termination signal would end the process past the graceful stop, and
// SIGHUP would end it at once. Blocks them in the calling thread (and so in
// the threads it starts) for the object's life; the thread's own mask comes
// back afterwards.
class ScopedSignalBlock {
 public:
  ScopedSignalBlock();
  ~ScopedSignalBlock();
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  sigset_t old_;
};

// Waits for the first SIGINT or SIGTERM, logs it and calls `exit` once. The
// signals must already be blocked in every thread.
void HandleSignals(std::function<void()> exit);

// Calls `reload` for every SIGHUP, one after another, for the rest of the
// process. SIGHUP must already be blocked in every thread.
void HandleReloadSignals(std::function<void()> reload);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in threads it
// starts.
void BlockTerminationSignals();

// Ignores, for the whole process, the signals that mean nothing here but end
// a process by default: SIGPIPE (a write to a closed pipe, socket or FIFO
// fails with EPIPE instead), SIGUSR1, SIGUSR2 and SIGALRM. Call before any
// thread starts.
void IgnoreUnusedSignals();

}  // namespace reachmeter
