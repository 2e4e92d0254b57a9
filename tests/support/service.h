#pragma once

// The real binary on a loopback port (a free one unless told), from a
// settings file in its own temporary directory.
//
//   Service svc;                                   // no probe configuration
//   Service svc({.extra_args = {"--use_ratelimit"}});
//   Service svc({.log_settings = "  level: info\n", .probe_config = "targets: []\n"});
//   ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
//   HttpResponse r = svc.Get("/metrics");
//   EXPECT_EQ(svc.Stop(), std::optional<int>(0));   // SIGTERM, then the exit status
//
// In the network lab's prober namespace, asked from inside it:
//
//   const std::string far = "  - {name: far, host: target.lab, type: ICMP}\n";
//   Service svc(InLab(lab(), 9118, LabProbeConfig(far)));
//   ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
//   HttpResponse r = svc.Get("/metrics");

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/lab.h"
#include "support/support.h"

namespace reachmeter::testing {

// How the service under test is set up and run. Every field has its
// default (the `{}`s keep designated initializers free of warnings).
struct ServiceOptions {
  // Top-level settings lines after the log section ("metricsPath: /m\n").
  std::string extra_settings{};
  // Lines of the log section after log_path and max_size, indented by two
  // ("  level: info\n").
  std::string log_settings{};
  // Arguments after the binary's own, so they win over -c and --config.file.
  std::vector<std::string> extra_args{};
  // 0: a loopback port that was free at construction.
  int port = 0;
  // The log section's max_size, as a quoted string; empty: no max_size line.
  std::string max_size = "10000000";
  // The command that runs the binary (e.g. {"/usr/bin/prlimit", "--nofile=1024"}).
  // Inside a lab it runs within the namespace, after `ip netns exec`.
  std::vector<std::string> launcher{};
  // Set: the binary runs in this lab's prober namespace, started through `ip
  // netns exec` (so the lab's hosts file and resolver configuration apply),
  // and WaitReady and Get ask it from inside that namespace.
  const testlab::Lab* lab = nullptr;
  // The log file, relative to the temporary directory.
  std::string log_path = "log/rm.log";
  // The probe configuration, named by --config.file; without it the service
  // gets "--config.file=" and probes nothing.
  std::optional<std::string> probe_config{};
  // The probe configuration follows the settings in their file, which
  // --config.file names too; otherwise it has a file of its own.
  bool probe_in_settings = false;
  // The launcher runs the binary as another user: the directory and its files
  // are opened to every user, the log folder made writable by all, and the
  // binary runs from a copy in the directory (the build tree may sit where
  // another user cannot reach it).
  bool for_other_user = false;
  // false: nothing runs until Start(), so the test may first prepare files or
  // the environment.
  bool start = true;
  // On destruction: SIGTERM and up to 10 s for the exit, before the child's
  // own SIGKILL. Otherwise a child still running is killed at once.
  bool stop_on_destruction = false;
  // Set: the settings file as given (such as a shipped configuration), with
  // its own port (`port` must name it) and log path, and the probe
  // configuration when probe_in_settings; the fields that write settings
  // lines are not used.
  std::optional<std::string> whole_settings{};
};

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the binary (once; the constructor does unless options.start is false).
  void Start();
  // Until /healthz answers (any status), at most 10 s.
  bool WaitReady();
  // One request to the service (see HttpGet), from where it runs.
  HttpResponse Get(const std::string& path, const std::vector<std::string>& headers = {},
                   const std::string& method = "GET", const HttpOptions& options = {}) const;
  // SIGTERM while it runs, then its exit status (nullopt when still running after 10 s).
  std::optional<int> Stop();

  std::string URL(const std::string& path) const { return LoopbackURL(port_, path); }
  ChildProcess& child() { return *child_; }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  const std::string& settings() const { return settings_; }
  // The probe configuration's file (the settings file when they share one);
  // empty without probe configuration.
  const std::string& probe_file() const { return probe_file_; }
  const std::string& log_path() const { return log_path_; }
  // The log file alone.
  std::string LogFile() const { return ReadFile(log_path_); }
  // The levelled log: the log file once it exists, plus standard error
  // (start-up lines, and everything while no file output is in place).
  std::string Logs() const { return LogFile() + child_->Stderr(); }

 private:
  ServiceOptions options_;
  TempDir dir_;
  int port_;
  std::string log_path_;
  std::string settings_;
  std::string probe_file_;
  std::string binary_;
  std::unique_ptr<ChildProcess> child_;
};

// The probe configuration of the binary in lab tests: every family every 5 s
// (MTR: 1 s per hop, 8 hops, 2 rounds), then "targets:" and `targets`
// (target lines, or further sections).
std::string LabProbeConfig(const std::string& targets);

// The binary in `lab`'s prober namespace on `port`, from one file that holds
// the settings and `probe_config`.
ServiceOptions InLab(const testlab::Lab& lab, int port, std::string probe_config);

}  // namespace reachmeter::testing
