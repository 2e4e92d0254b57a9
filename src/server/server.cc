#include "server/server.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "config/byte_size.h"
#include "log/file_rotator.h"
#include "log/logger.h"
#include "metrics/self_metrics.h"
#include "probe/probe_engine.h"
#include "revision.h"
#include "server/signals.h"

namespace reachmeter {

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

// Which ICMP sockets the probes use, in one line at start-up: raw ones (root
// or CAP_NET_RAW), datagram ones (a group that net.ipv4.ping_group_range
// admits), or none, when every echo fails and the probes read loss 1.
void ReportIcmpSockets(const ProbeEngine& engine) {
  if (const auto& error = engine.StartError()) {
    log::LogErrorf("The probing engine cannot run, every probe fails: {}", error->message);
    return;
  }
  switch (engine.Kind()) {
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
          engine.SocketError()->message);
      return;
  }
}

// The probes' structured messages follow the configured log level, so that
// "debug" shows why probes failed.
SlogLevel StructuredLevel(log::Level level) {
  switch (level) {
    case log::Level::kDebug:
    case log::Level::kTrace:
      return SlogLevel::kDebug;
    case log::Level::kInfo:
      return SlogLevel::kInfo;
    case log::Level::kWarning:
      return SlogLevel::kWarn;
    default:
      return SlogLevel::kError;
  }
}

}  // namespace

Server::Server(std::string name, std::string version, std::shared_ptr<MetricsRegistry> registry,
               std::vector<std::string> args)
    : Name(std::move(name)),
      Version(std::move(version)),
      promReg(std::move(registry)),
      args_(std::move(args)) {}

const ProbeContext& Server::Probing() {
  // The process probes from the namespace it starts in: one engine there,
  // whose loop the resolver's lookups share, and one pool for the work of
  // every scrape and probe request.
  std::call_once(probing_once_, [this] {
    auto engine = std::make_shared<ProbeEngine>();
    probing_ = ProbeContext{engine, Resolver::New(engine), std::make_shared<WorkPool>()};
  });
  return probing_;
}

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

  logger_ =
      std::make_shared<const StructuredLogger>(StructuredLevel(log::Logger::Global().GetLevel()));

  // The collector starts with the first probe configuration that loads, now
  // or at a later reload.
  reloader_ = std::make_shared<ProbeConfigReloader>(
      flags.config_file, [this](std::shared_ptr<SafeConfig> config) {
        ScopedSignalBlock block;
        auto collector = NewReachmeter(logger_, std::move(config), Probing());
        // Started before it is registered: a collector that cannot start
        // leaves nothing behind, and the next load tries again.
        if (auto st = collector->Start(); !st) {
          collector_start_error_ = st.error();
          return Result<std::shared_ptr<Reachmeter>>(std::unexpected(st.error()));
        }
        if (auto reg = promReg->Register(collector); !reg) {
          WriteStderr("registering the collector: " + reg.error().message + "\n");
          std::_Exit(1);
        }
        log::Infof("Reachmeter initialized successfully with config: {}", flags.config_file);
        ReportIcmpSockets(*Probing().engine);
        return Result<std::shared_ptr<Reachmeter>>(std::move(collector));
      });
  if (auto st = reloader_->Load(); !st) {
    log::LogErrorf("Loading network config failed: {}", st.error().message);
    if (collector_start_error_) return std::unexpected(*collector_start_error_);
  } else if (const auto& error = Probing().engine->StartError()) {
    // Serving metrics of probes that can never run would only hide it.
    return Errorf("starting the probing engine: {}", error->message);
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
  log::Init(log::NewFileRotator(CommonConfig.Logging.LogPath, *size,
                                CommonConfig.Logging.MaxAge),
            CommonConfig.Logging.Level);
  return {};
}

Status Server::Run() {
  // std::system_error when the process may start no more threads.
  try {
    std::thread([this] { HandleSignals([this] { Exit(); }); }).detach();
    std::thread([this] {
      HandleReloadSignals([this] {
        if (reloader_) (void)reloader_->Reload("SIGHUP");
      });
    }).detach();
  } catch (const std::system_error& e) {
    return Errorf("starting the signal handlers: {}", e.what());
  }
  // These texts, misspellings included, are what existing log searches match.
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

void Server::Exit(std::optional<reachmeter::Error> error) {
  if (error) {
    std::lock_guard lock(error_mu_);
    if (!Error) Error = std::move(error);
  }
  std::call_once(callback_, [this] { ExitSignal.Close(); });
}

std::optional<reachmeter::Error> Server::RunError() {
  std::lock_guard lock(error_mu_);
  return Error;
}

}  // namespace reachmeter
