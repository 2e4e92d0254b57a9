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

// Threads started during set-up must not take a termination signal: it
// would end the process past the graceful stop. The calling thread keeps its
// own mask afterwards.
class ScopedSignalBlock {
 public:
  ScopedSignalBlock() {
    sigset_t set = TerminationSignals();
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

// Without raw sockets (no CAP_NET_RAW, not root) every echo fails and the
// probes read loss 1; one line at start-up tells why.
void WarnIfNoRawIcmp() {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  std::string reason = std::strerror(errno);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  log::Warnf(
      "Raw ICMP sockets are not available (socket: {}): ping and MTR probes will report loss",
      reason);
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
  if (parsed.kind == ParseOutcome::Kind::kError) {
    WriteStderr(parsed.text + "\n");
    std::exit(1);
  }
  CheckFlags(flags);

  (void)loadConfig();

  if (auto st = setupLog(); !st) {
    log::Errorf("SetUp error: {}", st.error().message);
    return st;
  }

  logger_ = std::make_shared<const StructuredLogger>();

  if (!flags.config_file.empty()) {
    safeConfig_ = std::make_shared<SafeConfig>();
    if (auto st = safeConfig_->ReloadConfig(flags.config_file); !st) {
      log::Errorf("Loading network config failed: {}", st.error().message);
    } else {
      ScopedSignalBlock block;
      reachmeter_ = NewReachmeter(logger_, safeConfig_);
      if (auto reg = promReg->Register(reachmeter_); !reg) {
        WriteStderr("registering the collector: " + reg.error().message + "\n");
        std::_Exit(1);
      }
      std::thread([r = reachmeter_] { r->Start(); }).detach();
      log::Infof("Reachmeter initialized successfully with config: {}", flags.config_file);
      WarnIfNoRawIcmp();
    }
  }

  if (auto st = setupHttpServer(); !st) {
    log::Errorf("SetUp error: {}", st.error().message);
    return st;
  }

  if (auto st = Unpack(flags.config_file, flags.config, ExporterConfig); !st) {
    log::Errorf("Failed to unpack config: {}", st.error().message);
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
    log::Errorf("Parsing log size failed: {}", size.error().message);
    return std::unexpected(size.error());
  }
  log::Init(log::NewFileRotator(CommonConfig.Logging.LogPath, static_cast<int64_t>(*size),
                                CommonConfig.Logging.MaxAge),
            CommonConfig.Logging.Level);
  return {};
}

Status CheckMetricsPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path == "/" || path == "/healthz" ||
      path == "/favicon.ico") {
    return Errorf(
        "invalid metrics path \"{}\": it must be an absolute path other than /, /healthz and "
        "/favicon.ico",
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
      log::Errorf("Failed to load web config: {}", loaded.error().message);
      return std::unexpected(loaded.error());
    }
    web = std::move(*loaded);
  }
  HttpServerOptions options;
  if (web.tls) {
    auto ctx = NewTlsContext(*web.tls);
    if (!ctx) {
      log::Errorf("Failed to set up TLS: {}", ctx.error().message);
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
      log::Errorf("ratelimit middleware init error: {}", limiter.error().message);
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
    log::Errorf("Failed to create landing page: {}", page.error().message);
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

Status Server::Run() {
  std::thread([this] { HandleSignals([this] { Exit(); }); }).detach();
  log::Infof("{} sucessfully setup. SetUp running.", Name);
  log::Infof("Runing  {}", Name);
  if (!server_) return MakeError("http server is not set up");
  auto st = server_->ListenAndServe();
  if (!st && st.error().message != kServerClosed) {
    log::Errorf("ListenAndServe Error: {}\n", st.error().message);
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
    log::Errorf("Server Shutdown Error: {}", st.error().message);
  } else {
    log::Infof("Server gracefully stopped");
  }
}

void Server::Exit() {
  std::call_once(callback_, [this] { ExitSignal.Close(); });
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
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

Status Run(const std::string& name, std::string version, int argc, const char* const* argv) {
  log::InitDefaultLog();
  if (version.empty()) version = kDefaultVersion;
  auto registry = std::make_shared<MetricsRegistry>();
  std::vector<std::string> args(argv, argv + argc);
  auto server = std::make_shared<Server>(name, version, registry, std::move(args));
  log::Infof("{} version: {}\n", name, version);

  if (auto st = server->SetUp(); !st) {
    log::Errorf("SetUp error: {}", st.error().message);
    return st;
  }

  // From here on the signal task alone takes SIGINT and SIGTERM.
  BlockTerminationSignals();
  std::thread([server] {
    if (auto st = server->Run(); !st) {
      log::Errorf("Run error: {}", st.error().message);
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
