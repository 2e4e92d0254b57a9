#pragma once

// The network lab from C++: brings up the namespaces of lab/lab.sh under a
// unique name, runs code or commands inside them, and always removes them.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace reachmeter::testlab {

bool IsRoot();

class Lab {
 public:
  // Brings up a lab named `prefix` + process id + a counter. Returns null
  // (with the script's output in *error) when that fails.
  static std::unique_ptr<Lab> Up(std::string* error, const std::string& prefix = "rmlab");

  // Removes the lab.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& name() const { return name_; }
  // The namespace of a node: "p" (prober), "r1".."r3", "t", "ti", "ts".
  std::string Namespace(const std::string& node) const { return name_ + "-" + node; }

  // An address the lab printed: prober, r1, r2, r3, target, answering,
  // ignoring, slow, aliased, aliased_from, blackhole, loop (see lab.sh).
  // Empty when unknown.
  std::string Addr(const std::string& key) const;
  // `n` distinct addresses that answer echo requests, four hops away (at
  // most 1016, from the target's local subnet 10.210.0.0/22).
  std::vector<std::string> AnsweringAddrs(int n) const;
  // `n` distinct addresses where nothing answers (at most 254, from the
  // blackhole subnet 10.200.99.0/24).
  std::vector<std::string> SilentAddrs(int n) const;
  // The prober's hosts file and resolver configuration.
  std::string HostsPath() const { return Addr("hosts"); }
  std::string ResolvConfPath() const { return Addr("resolv_conf"); }

  // Runs `fn` on a thread that has joined the node's network namespace (only
  // the network: files such as /etc/hosts stay the host's). Blocks until done.
  void RunIn(const std::string& node, const std::function<void()>& fn) const;
  void RunInProber(const std::function<void()>& fn) const { RunIn("p", fn); }

  struct CommandResult {
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string output;  // standard output and standard error
  };
  // Runs a shell command with `ip netns exec`, so the namespace's hosts file
  // and resolver configuration apply.
  CommandResult Exec(const std::string& node, const std::string& command) const;

  // Makes a router (r1, r2, r3) forward without ever answering.
  bool Silence(const std::string& router) const;

  // The routers keep the kernel's ICMP error rate limits (a burst of 6 time
  // exceeded reports to one destination, then one per second), as real
  // routers do. Tests about something else may lift them (false) and put
  // them back (true).
  bool SetIcmpRateLimit(bool on) const;

 private:
  Lab(std::string name, std::map<std::string, std::string> addrs);
  std::string name_;
  std::map<std::string, std::string> addrs_;
};

// A test fixture with a fresh lab per test; skips when not root.
class LabTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { lab_.reset(); }
  const Lab& lab() const { return *lab_; }

 private:
  std::unique_ptr<Lab> lab_;
};

}  // namespace reachmeter::testlab
