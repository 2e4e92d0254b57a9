#pragma once

// The service object: set-up in a fixed order, serving, signals and the
// graceful stop. server.cc sets up and stops, routes.cc builds the HTTP
// side and its routes, signals.cc takes the signals, run.cc is the entry
// routine that strings them together.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/exporter_config.h"
#include "config/flags.h"
#include "config/network_config.h"
#include "log/slog.h"
#include "metrics/collector.h"
#include "metrics/config_reloader.h"
#include "metrics/probe_module.h"
#include "metrics/reachmeter.h"
#include "probe/probe_context.h"
#include "server/basic_auth.h"
#include "server/http.h"
#include "server/landing_page.h"
#include "server/favicon.h"
#include "server/request.h"
#include "server/router.h"

namespace reachmeter {

// Closed once to ask the process to end; never carries a value.
class ExitQueue {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class Server {
 public:
  Server(std::string name, std::string version, std::shared_ptr<MetricsRegistry> registry,
         std::vector<std::string> args);

  // Parses the command line (ending the process on --help or a bad flag),
  // then loads settings, the log file, the collector and the HTTP server.
  Status SetUp();
  // Starts the signal task, then serves until Stop.
  Status Run();
  // Graceful stop with a 1-second deadline.
  void Stop();
  // Requests the end of the process; only the first call does anything
  // beyond keeping `error` (the error of the HTTP server run, if any).
  void Exit(std::optional<reachmeter::Error> error = std::nullopt);
  // Waits until the end of the process is requested.
  void WaitForExit() { ExitSignal.Wait(); }
  // The error of the HTTP server run, once Exit kept one.
  std::optional<reachmeter::Error> RunError();

  // Runs the handler chain, then the route table.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& req);

 private:
  Status loadConfig();
  Status setupLog();
  Status setupHttpServer();
  void healthzHandler(ResponseWriter& w, const HttpRequest& req) const;
  // POST reloads the probe configuration (200, or 500 with the error); other
  // methods get 405.
  void reloadHandler(ResponseWriter& w, const HttpRequest& req);
  // What the collector and the probes of requests probe with: made on first
  // use, in the network namespace of the thread that sets the server up.
  const ProbeContext& Probing();

  std::string Name;
  std::string Version;
  Config CommonConfig;
  std::shared_ptr<MetricsRegistry> promReg;
  Router router_;
  ExitQueue ExitSignal;
  Settings ExporterConfig;
  Flags flags;

  std::vector<std::string> args_;
  std::once_flag callback_;
  std::mutex error_mu_;
  std::optional<reachmeter::Error> Error;
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<ProbeConfigReloader> reloader_;
  std::shared_ptr<const StructuredLogger> logger_;
  std::shared_ptr<LandingPageHandler> landingPage_;
  std::shared_ptr<favicon> favicon_;
  std::shared_ptr<BasicAuth> auth_;
  std::shared_ptr<ProbeModules> probes_;
  std::once_flag probing_once_;
  ProbeContext probing_;
  // Why the collector could not start, when it could not (start-up fails).
  std::optional<reachmeter::Error> collector_start_error_;
};

// Answers the metrics path from `registry`: format from Accept, compression
// from Accept-Encoding, 500 with the error text when gathering fails.
Handler MetricsHandler(std::shared_ptr<MetricsRegistry> registry);

// Rejects a metrics path that is empty, not absolute, or taken by another route.
Status CheckMetricsPath(std::string_view path);

// Writes `text` to standard error at once, as it stands (for what comes
// before the log is set up, or must not wait for it).
void WriteStderr(const std::string& text);

// The entry routine: start-up, wait, stop. Returns the error of the run.
Status Run(const std::string& name, std::string version, int argc, const char* const* argv);

}  // namespace reachmeter
