/*
 * Builds and removes a network lab by running a shell script, and runs test code inside its
 * namespaces. Lab::Up clears leftovers of dead processes, registers the new name, starts the
 * script and reads the addresses from its output; the destructor takes the lab down again. Names
 * of live labs are also kept in a fixed table, which the signal handlers use when the process is
 * killed before destructors run. LabTest ties one lab to each test.
 */
#include "lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace reachmeter::testlab {

namespace {

const char* const kScript = REACHMETER_LAB_SCRIPT;

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so it
// closes them, adds \' and reopens: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

Lab::CommandResult Run(const std::string& command) {
  Lab::CommandResult r;
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  // Read to the end before pclose, so that the command never blocks on a full pipe while being
  // waited for.
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) r.output.append(buf.data(), n);
  const int st = ::pclose(f);
  // If the command did not exit normally, or popen failed above, status keeps its initial value.
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// Labs still up, so that a test killed by a signal (a time-out, an abort)
// still removes its namespaces. Fixed storage: the handler may not allocate.
constexpr int kMaxLabs = 8;
// Static storage starts zeroed, and an empty name marks a free slot.
char g_live[kMaxLabs][64];
std::mutex g_live_mu;

// Takes no lock, since the interrupted thread may hold g_live_mu. After the cleanup it restores
// the default action and raises the signal again, so the parent sees the real cause of death.
void TearDownLiveLabs(int sig) {
  for (auto& name : g_live) {
    if (name[0] == '\0') continue;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const char* argv[] = {"bash", kScript, "down", name, nullptr};
      ::execv("/bin/bash", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    name[0] = '\0';
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Claims the first free slot or releases the one holding the name. When all kMaxLabs slots are
// taken, a further name is not recorded.
void Track(const std::string& name, bool live) {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    // Not SIGSEGV: the sanitizers report through their own handler.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGABRT}) ::signal(sig, TearDownLiveLabs);
  });
  std::lock_guard lock(g_live_mu);
  for (auto& slot : g_live) {
    if (live && slot[0] == '\0') {
      std::snprintf(slot, sizeof slot, "%s", name.c_str());
      return;
    }
    if (!live && name == slot) {
      slot[0] = '\0';
      return;
    }
  }
}

// Removes labs of this prefix left by test processes that were killed
// outright (SIGKILL runs no handler): their names carry the dead process id.
void SweepStaleLabs(const std::string& prefix) {
  // With the error code, a missing directory gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string ns = entry.path().filename().string();
    if (!ns.starts_with(prefix) || !ns.ends_with("-p")) continue;
    // With prefix "lab", "lab123x0-p" leaves "123x0": process 123, lab 0.
    const std::string rest = ns.substr(prefix.size(), ns.size() - prefix.size() - 2);
    const auto x = rest.find('x');
    if (x == 0 || x == std::string::npos) continue;
    const std::string pid = rest.substr(0, x);
    const std::string n = rest.substr(x + 1);
    if (pid.find_first_not_of("0123456789") != std::string::npos || n.empty() ||
        n.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) {
      continue;
    }
    // Signal 0 only tests for existence. Just ESRCH proves the process gone; EPERM means it runs
    // under another user, so its lab stays.
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
    Run("bash " + Quote(kScript) + " down " + Quote(prefix + rest));
  }
}

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

std::unique_ptr<Lab> Lab::Up(std::string* error, const std::string& prefix) {
  static std::atomic<int> counter{0};
  SweepStaleLabs(prefix);
  // The process id separates concurrent test runs, the counter several labs within one run.
  const std::string name = prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  // Registered before the script runs, so a signal during set-up still removes a half-built lab.
  Track(name, true);
  const auto r = Run(std::string("SLOW_RESPONDER=") + Quote(REACHMETER_SLOW_RESPONDER) +
                     " bash " + Quote(kScript) + " up " + Quote(name));
  if (r.status != 0) {
    // A failed start may leave some namespaces behind, so they are removed before the name is
    // released.
    Run("bash " + Quote(kScript) + " down " + Quote(name));
    Track(name, false);
    if (error) *error = r.output;
    return nullptr;
  }
  std::map<std::string, std::string> addrs;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    // Lines without '=' are skipped, because Run mixes the script's error output into the same
    // text.
    if (eq != std::string::npos) addrs[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return std::unique_ptr<Lab>(new Lab(name, std::move(addrs)));
}

Lab::Lab(std::string name, std::map<std::string, std::string> addrs)
    : name_(std::move(name)), addrs_(std::move(addrs)) {}

Lab::~Lab() {
  Run("bash " + Quote(kScript) + " down " + Quote(name_));
  // Released only after removal, so a signal in between still finds the name.
  Track(name_, false);
}

std::string Lab::Addr(const std::string& key) const {
  auto it = addrs_.find(key);
  return it == addrs_.end() ? std::string() : it->second;
}

std::vector<std::string> Lab::AnsweringAddrs(int n) const {
  // Neither the first nor the last address of a /24: no one mistakes them
  // for a network or a broadcast address.
  std::vector<std::string> out;
  // Four blocks of 254 make 1016. For n = 300, the first block gives 254 and the second 46.
  for (int third = 0; third < 4 && static_cast<int>(out.size()) < n; ++third) {
    for (int fourth = 1; fourth <= 254 && static_cast<int>(out.size()) < n; ++fourth) {
      out.push_back("10.210." + std::to_string(third) + "." + std::to_string(fourth));
    }
  }
  EXPECT_EQ(static_cast<int>(out.size()), n) << "the lab has 1016 answering addresses";
  return out;
}

std::vector<std::string> Lab::SilentAddrs(int n) const {
  std::vector<std::string> out;
  for (int fourth = 1; fourth <= 254 && static_cast<int>(out.size()) < n; ++fourth) {
    out.push_back("10.200.99." + std::to_string(fourth));
  }
  // Asking for too many fails the test but still returns the addresses there are.
  EXPECT_EQ(static_cast<int>(out.size()), n) << "the lab has 254 silent addresses";
  return out;
}

// setns changes the namespace of the calling thread alone, hence the separate thread. The join
// keeps the captured references valid. If the namespace cannot be entered, `fn` does not run and
// the test is marked failed. An exception leaving `fn` would terminate the process.
void Lab::RunIn(const std::string& node, const std::function<void()>& fn) const {
  const std::string path = "/run/netns/" + Namespace(node);
  std::thread t([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
      return;
    }
    // Only this thread moves; it ends right after `fn`.
    const int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) {
      ADD_FAILURE() << "setns " << path << ": " << std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
}

Lab::CommandResult Lab::Exec(const std::string& node, const std::string& command) const {
  // Quoted as one word, so pipes and redirections in `command` are handled by the inner shell,
  // within the namespace.
  return Run("ip netns exec " + Quote(Namespace(node)) + " sh -c " + Quote(command));
}

bool Lab::Silence(const std::string& router) const {
  return Run("bash " + Quote(kScript) + " silence " + Quote(name_) + " " + Quote(router)).status ==
         0;
}

bool Lab::SetIcmpRateLimit(bool on) const {
  return Run("bash " + Quote(kScript) + " ratelimit " + Quote(name_) + (on ? " on" : " off"))
             .status == 0;
}

// A skip or fatal failure here keeps the test body from running, so it can rely on lab_ being set.
void LabTest::SetUp() {
  if (!IsRoot()) GTEST_SKIP() << "the network lab needs root";
  std::string error;
  lab_ = Lab::Up(&error);
  ASSERT_TRUE(lab_ != nullptr) << "lab.sh up failed:\n" << error;
}

}  // namespace reachmeter::testlab
