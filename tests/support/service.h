#pragma once

// The real binary on a free loopback port, from a settings file in its own
// temporary directory, without probe configuration.
//
//   Service svc;                                   // or Service(settings, args)
//   ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
//   HttpGet(svc.URL("/metrics"));
//   svc.child().Signal(SIGTERM);

#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace reachmeter::testing {

class Service {
 public:
  // `launcher` runs the binary (e.g. {"/usr/bin/prlimit", "--nofile=1024"}).
  explicit Service(const std::string& extra_settings = "", std::vector<std::string> extra_args = {},
                   int port = FreeLoopbackPort(), const std::string& max_size = "10000000",
                   std::vector<std::string> launcher = {});

  // Until /healthz answers (any status), at most 10 s.
  bool WaitReady() { return WaitForHttp(URL("/healthz"), std::chrono::seconds(10), child_.get()); }
  std::string URL(const std::string& path) const { return LoopbackURL(port_, path); }
  ChildProcess& child() { return *child_; }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  // The levelled log: the log file once it exists, plus standard error
  // (start-up lines, and everything while no file output is in place).
  std::string Logs() const { return ReadFile(dir_.File("log/rm.log")) + child_->Stderr(); }

 private:
  TempDir dir_;
  int port_;
  std::string settings_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace reachmeter::testing
