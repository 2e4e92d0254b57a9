#include "server/server.h"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config/byte_size.h"
#include "log/file_rotator.h"
#include "log/logger.h"
#include "metrics/exposition.h"
#include "metrics/self_metrics.h"
#include "probe/probe_engine.h"
#include "revision.h"
#include "server/health.h"
#include "server/ratelimit.h"
#include "server/ratelimit_middleware.h"
#include "server/tls.h"
#include "config/web_config.h"

namespace reachmeter {

namespace {

constexpr const char kDefaultVersion[] = "1.0.0";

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

// Threads started during set-up must not take a handled signal: a
// termination signal would end the process past the graceful stop, and
// SIGHUP would end it at once. The calling thread keeps its own mask
// afterwards.
class ScopedSignalBlock {
 public:
  ScopedSignalBlock() {
    sigset_t set = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~ScopedSignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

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

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Which ICMP sockets the probes use, in one line at start-up: raw ones (root
// or CAP_NET_RAW), datagram ones (a group that net.ipv4.ping_group_range
// admits), or none, when every echo fails and the probes read loss 1.
void ReportIcmpSockets() {
  const auto engine = ProbeEngine::ForThisNamespace();
  switch (engine->Kind()) {
    case SocketKind::kRaw:
      log::Infof("ICMP probes use raw sockets");
      return;
    case SocketKind::kDatagram:
      log::Infof(
          "ICMP probes use ICMP datagram sockets (no CAP_NET_RAW; ping_group_range admits "
          "this group)");
      return;
    case SocketKind::kNone:
      log::Warnf(
          "Neither raw nor datagram ICMP sockets are available ({}): ping and MTR probes will "
          "report loss",
          engine->SocketError()->message);
      return;
  }
}

std::string HeaderValue(const HttpRequest& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string() : std::string(it->value());
}

}  // namespace

Server::Server(std::string name, std::string version, std::shared_ptr<MetricsRegistry> registry,
               std::vector<std::string> args)
    : Name(std::move(name)),
      Version(std::move(version)),
      promReg(std::move(registry)),
      args_(std::move(args)) {}

Status Server::SetUp() {
  std::vector<const char*> argv;
  for (const auto& a : args_) argv.push_back(a.c_str());
  ParseOutcome parsed = ParseFlags(static_cast<int>(argv.size()), argv.data(), flags);
  if (parsed.kind == ParseOutcome::Kind::kHelp) {
    WriteStderr(parsed.text);
    std::exit(0);
  }
  if (parsed.kind == ParseOutcome::Kind::kVersion) {
    std::fputs(fmt::format("{} version {} (revision {})\n", Name, Version, kRevision).c_str(),
               stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (parsed.kind == ParseOutcome::Kind::kError) {
    WriteStderr(parsed.text + "\n");
    std::exit(1);
  }
  CheckFlags(flags);

  (void)loadConfig();

  if (auto st = setupLog(); !st) {
    log::LogErrorf("SetUp error: {}", st.error().message);
    return st;
  }

  logger_ = std::make_shared<const StructuredLogger>();

  // The collector starts with the first probe configuration that loads, now
  // or at a later reload.
  reloader_ = std::make_shared<ProbeConfigReloader>(
      flags.config_file, [this](std::shared_ptr<SafeConfig> config) {
        ScopedSignalBlock block;
        auto collector = NewReachmeter(logger_, std::move(config));
        if (auto reg = promReg->Register(collector); !reg) {
          WriteStderr("registering the collector: " + reg.error().message + "\n");
          std::_Exit(1);
        }
        std::thread([collector] { collector->Start(); }).detach();
        log::Infof("Reachmeter initialized successfully with config: {}", flags.config_file);
        ReportIcmpSockets();
        return collector;
      });
  if (auto st = reloader_->Load(); !st) {
    log::LogErrorf("Loading network config failed: {}", st.error().message);
  }
  if (auto reg =
          promReg->RegisterTrailing(std::make_shared<SelfMetrics>(Version, kRevision, reloader_));
      !reg) {
    WriteStderr("registering the self metrics: " + reg.error().message + "\n");
    std::_Exit(1);
  }

  if (auto st = setupHttpServer(); !st) {
    log::LogErrorf("SetUp error: {}", st.error().message);
    return st;
  }

  if (auto st = Unpack(flags.config_file, flags.config, ExporterConfig); !st) {
    log::LogErrorf("Failed to unpack config: {}", st.error().message);
    log::Infof("Use default config");
  }

  if (!flags.scrape_uri.empty()) {
    log::Infof("Using command-line parameters to override configuration parameters");
    ExporterConfig.ScrapeUri = flags.scrape_uri;
  }
  return {};
}

Status Server::loadConfig() { return LoadExporterConfig(flags.config, CommonConfig); }

Status Server::setupLog() {
  auto size = ParseBytes(CommonConfig.Logging.MaxSize);
  if (!size) {
    log::LogErrorf("Parsing log size failed: {}", size.error().message);
    return std::unexpected(size.error());
  }
  log::Init(log::NewFileRotator(CommonConfig.Logging.LogPath, static_cast<int64_t>(*size),
                                CommonConfig.Logging.MaxAge),
            CommonConfig.Logging.Level);
  return {};
}

Status CheckMetricsPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path == "/" || path == "/healthz" ||
      path == "/favicon.ico" || path == "/-/reload") {
    return Errorf(
        "invalid metrics path \"{}\": it must be an absolute path other than /, /healthz, "
        "/favicon.ico and /-/reload",
        path);
  }
  // Requests are routed by their decoded path without the query, so a path
  // with either could never be served.
  if (path.find_first_of("?%") != std::string_view::npos) {
    return Errorf(
        "invalid metrics path \"{}\": it must be a plain path, without a query or "
        "percent-escapes",
        path);
  }
  return {};
}

Handler MetricsHandler(std::shared_ptr<MetricsRegistry> registry) {
  return [registry = std::move(registry)](ResponseWriter& w, const HttpRequest& req) {
    auto families = registry->Gather();
    if (!families) {
      PlainError(w, families.error().message, 500);
      return;
    }
    auto exp = Encode(*families, HeaderValue(req, http::field::accept),
                      HeaderValue(req, http::field::accept_encoding));
    if (!exp) {
      PlainError(w, exp.error().message, 500);
      return;
    }
    w.Header().set(http::field::content_type, exp->content_type);
    if (!exp->content_encoding.empty()) {
      w.Header().set(http::field::content_encoding, exp->content_encoding);
    }
    w.Header().set(http::field::vary, "Accept-Encoding");
    w.WriteHeader(200);
    w.Write(exp->body);
  };
}

Status Server::setupHttpServer() {
  if (auto st = RegisterPrometheus(*promReg); !st) {
    WriteStderr("registering the program registry: " + st.error().message + "\n");
    std::_Exit(1);
  }
  if (auto st = CheckMetricsPath(CommonConfig.MetricsPath); !st) return st;

  WebConfig web;
  if (!flags.web_config_file.empty()) {
    auto loaded = LoadWebConfig(flags.web_config_file);
    if (!loaded) {
      log::LogErrorf("Failed to load web config: {}", loaded.error().message);
      return std::unexpected(loaded.error());
    }
    web = std::move(*loaded);
  }
  HttpServerOptions options;
  if (web.tls) {
    auto ctx = NewTlsContext(*web.tls);
    if (!ctx) {
      log::LogErrorf("Failed to set up TLS: {}", ctx.error().message);
      return Errorf("web config file {}: {}", flags.web_config_file, ctx.error().message);
    }
    options.tls = std::move(*ctx);
  }
  options.headers = web.headers;

  routes_.clear();
  routes_[CommonConfig.MetricsPath] = MetricsHandler(promReg);
  routes_["/healthz"] = [this](ResponseWriter& w, const HttpRequest& req) {
    healthzHandler(w, req);
  };
  routes_["/-/reload"] = [this](ResponseWriter& w, const HttpRequest& req) {
    reloadHandler(w, req);
  };

  auth_.reset();
  if (!web.basic_auth_users.empty()) {
    if (!web.tls) {
      log::Warnf("Basic authentication without TLS: passwords cross the network in clear");
    }
    auth_ = std::make_shared<BasicAuth>(web.basic_auth_users);
    // Ahead of everything else: a refused login takes no rate-limit token.
    handlers.insert(handlers.begin(), BasicAuthMiddleware(auth_));
  }

  if (flags.use_ratelimit) {
    ScopedSignalBlock block;
    auto limiter = NewRateLimiter(flags.rate_limit_interval, flags.rate_limit_size);
    if (!limiter) {
      // Served without a limit: a refused build must not refuse every request.
      log::LogErrorf("ratelimit middleware init error: {}", limiter.error().message);
    } else {
      handlers.push_back(Ratelimit(*limiter));
    }
  }

  // A scrape waits for its probes, and a first login pays for a bcrypt
  // check: both run off the threads that accept and read.
  options.offload = [this, metrics = CommonConfig.MetricsPath](const HttpRequest& req) {
    return (auth_ && !auth_->Cached(req)) || RequestPath(req) == metrics;
  };

  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", Name,
                         options.tls ? "https" : "http", address)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  auto server = std::make_unique<HttpServer>(
      address, [this](ResponseWriter& w, const HttpRequest& req) { ServeHTTP(w, req); },
      std::move(options));

  auto page = NewLandingPage(
      "", Name, {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}}, Version);
  if (!page) {
    log::LogErrorf("Failed to create landing page: {}", page.error().message);
    return std::unexpected(page.error());
  }
  landingPage_ = std::make_shared<LandingPageHandler>(std::move(*page));
  routes_["/"] = [p = landingPage_](ResponseWriter& w, const HttpRequest& req) {
    p->ServeHTTP(w, req);
  };
  favicon_ = std::make_shared<favicon>();
  routes_["/favicon.ico"] = [f = favicon_](ResponseWriter& w, const HttpRequest& req) {
    f->ServeHTTP(w, req);
  };
  server_ = std::move(server);
  log::Infof("Server is running on {}", address);
  return {};
}

void Server::ServeHTTP(ResponseWriter& w, const HttpRequest& req) {
  Request r{req, w, std::nullopt, handlers};
  for (const auto& h : r.handlers) {
    h(r);
    if (r.error) return;
  }
  auto it = routes_.find(RequestPath(req));
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) {
    PlainError(w, "404 page not found", 404);
    return;
  }
  it->second(w, req);
}

void Server::healthzHandler(ResponseWriter& w, const HttpRequest&) const {
  const std::string message = fmt::format("{} is running normally.", Name);
  w.Header().set(http::field::content_type, "application/json");
  // Encoded into memory first; our encoder cannot fail on two strings.
  std::string body = EncodeHealthz("ok", message);
  w.WriteHeader(200);
  w.Write(body);
}

void Server::reloadHandler(ResponseWriter& w, const HttpRequest& req) {
  if (req.method() != http::verb::post) {
    w.Header().set(http::field::allow, "POST");
    PlainError(w, "Only POST requests allowed", 405);
    return;
  }
  // The file is always the one named on the command line; a request
  // chooses nothing.
  Status st = reloader_ ? reloader_->Reload("POST /-/reload") : MakeError("no configuration");
  if (!st) {
    PlainError(w, "failed to reload config: " + st.error().message, 500);
    return;
  }
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Write("config reloaded\n");
}

Status Server::Run() {
  std::thread([this] { HandleSignals([this] { Exit(); }); }).detach();
  std::thread([this] {
    HandleReloadSignals([this] {
      if (reloader_) (void)reloader_->Reload("SIGHUP");
    });
  }).detach();
  log::Infof("{} sucessfully setup. SetUp running.", Name);
  log::Infof("Runing  {}", Name);
  if (!server_) return MakeError("http server is not set up");
  auto st = server_->ListenAndServe();
  if (!st && st.error().message != kServerClosed) {
    log::LogErrorf("ListenAndServe Error: {}\n", st.error().message);
    return st;
  }
  return {};
}

void Server::Stop() {
  log::Infof("Stopping Server");
  log::LogOutput("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  Status st;
  if (server_) st = server_->Shutdown(deadline);
  if (!st && std::chrono::steady_clock::now() >= deadline) {
    log::Warnf("Server shutdown timed out");
  } else if (!st) {
    log::LogErrorf("Server Shutdown Error: {}", st.error().message);
  } else {
    log::Infof("Server gracefully stopped");
  }
}

void Server::Exit() {
  std::call_once(callback_, [this] { ExitSignal.Close(); });
}

void BlockTerminationSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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

Status Run(const std::string& name, std::string version, int argc, const char* const* argv) {
  log::InitDefaultLog();
  if (version.empty()) version = kDefaultVersion;
  auto registry = std::make_shared<MetricsRegistry>();
  std::vector<std::string> args(argv, argv + argc);
  auto server = std::make_shared<Server>(name, version, registry, std::move(args));
  log::Infof("{} version: {}\n", name, version);

  if (auto st = server->SetUp(); !st) {
    log::LogErrorf("SetUp error: {}", st.error().message);
    return st;
  }

  // From here on the signal task alone takes SIGINT and SIGTERM.
  BlockTerminationSignals();
  std::thread([server] {
    if (auto st = server->Run(); !st) {
      log::LogErrorf("Run error: {}", st.error().message);
      server->Error = st.error();
    }
    server->Exit();
  }).detach();

  server->ExitSignal.Wait();
  server->Stop();
  log::Infof("Exit exporter server completed");
  if (server->Error) return std::unexpected(*server->Error);
  return {};
}

}  // namespace reachmeter
