/*
 * Writes the configuration into a temporary directory and runs the real binary on it as a child
 * process. The constructor settles the port, paths and file contents, from which Start builds the
 * command line. With a lab, the child starts in the prober namespace and WaitReady and Get send
 * their requests from there too, because each namespace has its own loopback. Stop needs a child
 * that Start has made.
 */
#include "support/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

namespace reachmeter::testing {

// The parameter is moved from first, so the later initializers read options_; log_path_ also
// relies on dir_ being declared before it.
Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      port_(options_.port != 0 ? options_.port : FreeLoopbackPort()),
      log_path_(dir_.File(options_.log_path)),
      binary_(REACHMETER_BINARY) {
  if (options_.for_other_user) {
    ::chmod(dir_.path().c_str(), 0755);
    const std::string log_dir = std::filesystem::path(log_path_).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    ::chmod(log_dir.c_str(), 0777);
  }
  std::string settings =
      "port: " + std::to_string(port_) + "\nlog:\n  log_path: " + log_path_ + "\n";
  // A plain byte count as size by default: it parses with any size parser.
  if (!options_.max_size.empty()) settings += "  max_size: \"" + options_.max_size + "\"\n";
  // The order matters: log_settings continue the log section still open above, and extra_settings
  // begin again at the top level.
  settings += options_.log_settings + options_.extra_settings;
  if (options_.probe_config && options_.probe_in_settings) settings += *options_.probe_config;
  settings_ = dir_.Write("settings.yaml", options_.whole_settings.value_or(settings));
  if (options_.whole_settings && options_.probe_in_settings) {
    // The given file is taken to hold the probe configuration itself, so probe_config is not
    // consulted.
    probe_file_ = settings_;
  } else if (options_.probe_config) {
    probe_file_ =
        options_.probe_in_settings ? settings_ : dir_.Write("probe.yaml", *options_.probe_config);
  }
  if (options_.for_other_user) {
    ::chmod(settings_.c_str(), 0644);
    if (!probe_file_.empty()) ::chmod(probe_file_.c_str(), 0644);
    // From here on Start runs the copy, so this must come before the start below.
    binary_ = dir_.File("reachmeter");
    std::error_code ec;
    std::filesystem::copy_file(REACHMETER_BINARY, binary_, ec);
    EXPECT_FALSE(ec) << ec.message();
    ::chmod(binary_.c_str(), 0755);
  }
  if (options_.start) Start();
}

Service::~Service() {
  // With start set to false there may be no child, and Stop dereferences it.
  if (options_.stop_on_destruction && child_) Stop();
}

void Service::Start() {
  // child_ stays set after the program exits, so a second call does not restart it.
  if (child_) return;
  std::vector<std::string> argv;
  if (options_.lab != nullptr) {
    argv = {FindProgram("ip"), "netns", "exec", options_.lab->Namespace("p")};
  }
  // With a lab, a launcher L and an extra argument X, the command becomes: ip netns exec NAMESPACE
  // L binary -c settings --config.file=probe X.
  argv.insert(argv.end(), options_.launcher.begin(), options_.launcher.end());
  for (const std::string& a :
       {binary_, std::string("-c"), settings_, "--config.file=" + probe_file_}) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  child_ = std::make_unique<ChildProcess>(argv, dir_.path());
}

bool Service::WaitReady() {
  bool ready = false;
  // Capturing by reference works because RunInProber blocks until the function has finished.
  auto wait = [&] { ready = WaitForHttp(URL("/healthz"), std::chrono::seconds(10), child_.get()); };
  if (options_.lab != nullptr) {
    options_.lab->RunInProber(wait);
  } else {
    wait();
  }
  return ready;
}

HttpResponse Service::Get(const std::string& path, const std::vector<std::string>& headers,
                          const std::string& method, const HttpOptions& options) const {
  HttpResponse r;
  auto get = [&] { r = HttpGet(URL(path), headers, method, options); };
  if (options_.lab != nullptr) {
    options_.lab->RunInProber(get);
  } else {
    get();
  }
  return r;
}

std::optional<int> Service::Stop() {
  // Not once it has exited: its process id may be taken by then.
  if (child_->Running()) child_->Signal(SIGTERM);
  return child_->Wait(std::chrono::seconds(10));
}

// The targets are appended unchanged, so they bring their own indentation and line ends.
std::string LabProbeConfig(const std::string& targets) {
  return "icmp: {interval: 5s}\n"
         "mtr: {interval: 5s, timeout: 1s, max-hops: 8, count: 2}\n"
         "tcp: {interval: 5s}\n"
         "http_get: {interval: 5s}\n"
         "targets:\n" +
         targets;
}

// Only the lab's address is kept, so the lab must outlive any Service made from these options.
ServiceOptions InLab(const testlab::Lab& lab, int port, std::string probe_config) {
  return {.port = port,
          .lab = &lab,
          .probe_config = std::move(probe_config),
          .probe_in_settings = true};
}

}  // namespace reachmeter::testing
