// The HTTP side of the service: the web configuration, the handler chain
// (basic authentication, rate limit) and the routes.

#include "server/server.h"

#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "config/web_config.h"
#include "log/logger.h"
#include "metrics/exposition.h"
#include "server/health.h"
#include "server/probe_route.h"
#include "server/ratelimit.h"
#include "server/ratelimit_middleware.h"
#include "server/signals.h"
#include "server/status_page.h"
#include "server/tls.h"

namespace reachmeter {

namespace {

// The size of the pieces in which a scrape's answer is encoded and sent.
constexpr size_t kPiece = 64 * 1024;

std::string HeaderValue(const HttpRequest& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string() : std::string(it->value());
}

}  // namespace

Status CheckMetricsPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path == "/" || path == "/healthz" ||
      path == "/favicon.ico" || path == "/-/reload" || path == "/status" || path == "/probe") {
    return Errorf(
        "invalid metrics path \"{}\": it must be an absolute path other than /, /healthz, "
        "/favicon.ico, /-/reload, /status and /probe",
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

namespace {

// Answers a scrape from its collection: the first piece is encoded here, so
// that a failure still answers 500; the rest is encoded (and compressed)
// while it is sent, from the snapshot, holding no store's lock.
void AnswerScrape(ResponseWriter& w, Result<MetricsSnapshot> snap, const Negotiated& how) {
  if (!snap) {
    log::LogErrorf("Scrape failed: {}", snap.error().message);
    PlainError(w, snap.error().message, 500);
    return;
  }
  auto encoder = std::make_shared<ExpositionEncoder>(
      std::make_shared<const MetricsSnapshot>(std::move(*snap)), how);
  std::string first;
  Result<bool> more = false;
  if (auto st = encoder->Start(); !st) {
    more = std::unexpected(st.error());
  } else {
    more = encoder->Next(first, kPiece);
  }
  if (more && *more && !w.CanStream()) {
    more = encoder->Next(first, std::numeric_limits<size_t>::max());
  }
  if (!more) {
    PlainError(w, more.error().message, 500);
    return;
  }
  w.Header().set(http::field::content_type, encoder->how().content_type);
  if (!encoder->how().content_encoding.empty()) {
    w.Header().set(http::field::content_encoding, encoder->how().content_encoding);
  }
  w.Header().set(http::field::vary, "Accept-Encoding");
  w.WriteHeader(200);
  if (!*more) {
    w.SetBody(std::move(first));
    return;
  }
  w.Stream(std::move(first), [encoder](std::string& out) { return encoder->Next(out, kPiece); });
}

}  // namespace

Handler MetricsHandler(std::shared_ptr<MetricsRegistry> registry) {
  return [registry = std::move(registry)](ResponseWriter& w, const HttpRequest& req) {
    const Negotiated how = Negotiate(HeaderValue(req, http::field::accept),
                                     HeaderValue(req, http::field::accept_encoding));
    if (!w.CanDefer()) {
      // A writer outside the server: the answer is due before this returns.
      std::promise<Result<MetricsSnapshot>> collected;
      auto future = collected.get_future();
      registry->Collect(
          [&collected](Result<MetricsSnapshot> snap) { collected.set_value(std::move(snap)); });
      return AnswerScrape(w, future.get(), how);
    }
    // No thread waits for the probes: the answer is written when the last
    // collector completes.
    registry->Collect([done = w.Defer(), can_stream = w.CanStream(),
                       how](Result<MetricsSnapshot> snap) {
      ResponseWriter out;
      out.SetCanStream(can_stream);
      AnswerScrape(out, std::move(snap), how);
      done(std::move(out));
    });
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

  router_.Route(CommonConfig.MetricsPath, MetricsHandler(promReg));
  router_.Route("/healthz",
                [this](ResponseWriter& w, const HttpRequest& req) { healthzHandler(w, req); });
  router_.Route("/-/reload",
                [this](ResponseWriter& w, const HttpRequest& req) { reloadHandler(w, req); });
  // Reads what the collector holds, if one has started; probes nothing.
  router_.Route("/status", StatusPageHandler([this] {
    std::shared_ptr<Reachmeter> collector = reloader_ ? reloader_->collector() : nullptr;
    Reachmeter::StatusView view;
    if (collector) view = collector->StatusNow();
    return RenderStatusPage(StatusPageInput{Name, Version, view.config.get(), &view.status,
                                            std::chrono::system_clock::now()});
  }));

  // Targets named by the request, from the modules of the configuration in
  // force; behind the same login and rate limit as every route.
  if (!probes_) {
    // The probing engine's loop thread may start here; it leaves the
    // termination signals to the signal task.
    ScopedSignalBlock block;
    probes_ = std::make_shared<ProbeModules>(
        logger_,
        [this]() -> std::shared_ptr<const NetworkConfig> {
          std::shared_ptr<Reachmeter> collector = reloader_ ? reloader_->collector() : nullptr;
          return collector ? collector->CurrentConfig() : nullptr;
        },
        Probing());
  }
  router_.Route("/probe", ProbeHandler(probes_));

  auth_.reset();
  if (!web.basic_auth_users.empty()) {
    if (!web.tls) {
      log::Warnf("Basic authentication without TLS: passwords cross the network in clear");
    }
    auth_ = std::make_shared<BasicAuth>(web.basic_auth_users);
    // First in the chain: a refused login takes no rate-limit token.
    router_.Use(BasicAuthMiddleware(auth_));
  }

  if (flags.use_ratelimit) {
    ScopedSignalBlock block;
    auto limiter = NewRateLimiter(flags.rate_limit_interval, flags.rate_limit_size);
    if (!limiter) {
      // Served without a limit: a refused build must not refuse every request.
      log::LogErrorf("ratelimit middleware init error: {}", limiter.error().message);
    } else {
      router_.Use(Ratelimit(*limiter));
    }
  }

  // A scrape waits for its probes, and a first login pays for a bcrypt
  // check: both run off the threads that accept and read, and checks on
  // threads of their own, so that wrong passwords hold up no scrape.
  options.offload = [metrics = CommonConfig.MetricsPath](const HttpRequest& req) {
    return RequestPath(req) == metrics;
  };
  if (auth_) {
    options.offload_check = [auth = auth_](const HttpRequest& req) {
      return auth->NeedsCheck(req);
    };
  }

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
      "", Name,
      {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}, {"/status", "Status"}},
      Version);
  if (!page) {
    log::LogErrorf("Failed to create landing page: {}", page.error().message);
    return std::unexpected(page.error());
  }
  landingPage_ = std::make_shared<LandingPageHandler>(std::move(*page));
  router_.Route("/", [p = landingPage_](ResponseWriter& w, const HttpRequest& req) {
    p->ServeHTTP(w, req);
  });
  favicon_ = std::make_shared<favicon>();
  router_.Route("/favicon.ico", [f = favicon_](ResponseWriter& w, const HttpRequest& req) {
    f->ServeHTTP(w, req);
  });
  server_ = std::move(server);
  log::Infof("Server is running on {}", address);
  return {};
}

void Server::ServeHTTP(ResponseWriter& w, const HttpRequest& req) { router_.ServeHTTP(w, req); }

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
  auto answer = [](ResponseWriter& out, const Status& st) {
    if (!st) {
      PlainError(out, "failed to reload config: " + st.error().message, 500);
      return;
    }
    out.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    out.Write("config reloaded\n");
  };
  if (!reloader_) return answer(w, MakeError("no configuration"));
  if (!w.CanDefer()) return answer(w, reloader_->Reload("POST /-/reload"));
  // A load may take a while (a large file): it runs on a thread of the
  // reloader's, never on one that serves connections.
  reloader_->ReloadInBackground("POST /-/reload",
                                [done = w.Defer(), answer](const Status& st) {
                                  ResponseWriter out;
                                  answer(out, st);
                                  done(std::move(out));
                                });
}

}  // namespace reachmeter
