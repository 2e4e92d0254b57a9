// The server's lifecycle: its thread pools, listening and serving until the
// stop, and the graceful stop with its deadline.

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "log/logger.h"
#include "server/http.h"
#include "server/listen_address.h"
#include "server/listener.h"
#include "server/session.h"

namespace reachmeter {

namespace detail {

namespace asio = boost::asio;

struct HttpServerState {
  HttpServerState(Handler h, HttpServerOptions o) : shared(std::move(h), std::move(o)) {
    shared.handler_pool = &handler_ioc;
    shared.check_pool = &check_ioc;
  }

  Status Start(UniqueFd fd);
  void RunIo(asio::io_context& ctx);
  void StopThreads();
  // Refuses new connections and closes the idle ones.
  void Close();

  // Declared before the io_contexts: pending handlers, and the connections
  // they hold, go with them and leave the registry on their way out.
  SessionShared shared;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;  // Shutdown or the destructor has begun
  bool serving = false;  // ListenAndServe has listened and not returned

  asio::io_context ioc{kIoThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  // The handler pool: its own io_context and threads, so that a pool that
  // could not be built whole can still be stopped and joined.
  asio::io_context handler_ioc{kHandlerThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> handler_work;
  std::vector<std::thread> handler_threads;
  // The check pool, likewise.
  asio::io_context check_ioc{kCheckThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> check_work;
  std::vector<std::thread> check_threads;

  Listener listener{ioc, shared.registry,
                    [this](asio::ip::tcp::socket sock) { StartSession(shared, std::move(sock)); }};
};

Status HttpServerState::Start(UniqueFd fd) {
  rlimit nofile{};
  size_t max_conns = std::max<size_t>(shared.options.limits.max_connections, 1);
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    max_conns = std::clamp<size_t>(nofile.rlim_cur / 2, 1, max_conns);
  }
  shared.registry.SetLimit(max_conns);
  try {
    if (auto st = listener.Open(std::move(fd)); !st) return st;
    work.emplace(ioc.get_executor());
    handler_work.emplace(handler_ioc.get_executor());
    // std::system_error when the process may start no more threads: what
    // started is stopped again, and the failure is the caller's to report.
    check_work.emplace(check_ioc.get_executor());
    for (int i = 0; i < kHandlerThreads; ++i) {
      handler_threads.emplace_back([this] { RunIo(handler_ioc); });
    }
    for (int i = 0; i < kCheckThreads; ++i) {
      check_threads.emplace_back([this] { RunIo(check_ioc); });
    }
    for (int i = 0; i < kIoThreads; ++i) io_threads.emplace_back([this] { RunIo(ioc); });
  } catch (const std::exception& e) {
    listener.CloseUnstarted();
    StopThreads();
    return Errorf("starting the HTTP server: {}", e.what());
  }
  listener.Accept();
  return {};
}

void HttpServerState::RunIo(asio::io_context& ctx) {
  while (true) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      // A handler that threw (out of memory) lost its connection; the loop
      // goes on for the others.
      log::LogErrorf("HTTP server: {}", e.what());
    } catch (...) {
      log::LogErrorf("HTTP server: unknown exception");
    }
  }
}

void HttpServerState::StopThreads() {
  work.reset();
  ioc.stop();
  for (auto& t : io_threads) {
    if (t.joinable()) t.join();
  }
  // The handlers still queued run to their end.
  handler_work.reset();
  check_work.reset();
  for (auto& t : handler_threads) {
    if (t.joinable()) t.join();
  }
  for (auto& t : check_threads) {
    if (t.joinable()) t.join();
  }
}

void HttpServerState::Close() {
  {
    std::lock_guard lock(mu);
    closing = true;
    cv.notify_all();
  }
  listener.Close();
  shared.registry.Close();
}

}  // namespace detail

HttpServer::HttpServer(std::string address, Handler handler, HttpServerOptions options)
    : address_(std::move(address)),
      state_(std::make_shared<detail::HttpServerState>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  state_->Close();
  state_->StopThreads();
}

size_t HttpServer::OpenConnections() const { return state_->shared.registry.Open(); }

Status HttpServer::ListenAndServe() {
  auto* st = state_.get();
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return MakeError(kServerClosed);
  }
  auto fd = OpenListeningSocket(address_);
  if (!fd) return std::unexpected(fd.error());
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return MakeError(kServerClosed);
    st->serving = true;
  }
  Status started = st->Start(std::move(*fd));
  std::unique_lock lock(st->mu);
  if (started) st->cv.wait(lock, [&] { return st->closing; });
  st->serving = false;
  st->cv.notify_all();
  if (!started) return started;
  return MakeError(kServerClosed);
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto* st = state_.get();
  st->Close();
  bool done = st->shared.registry.WaitUntilEmpty(deadline);
  if (done) {
    std::unique_lock lock(st->mu);
    done = st->cv.wait_until(lock, deadline, [&] { return !st->serving; });
  }
  if (!done) return MakeError(kShutdownTimedOut);
  return {};
}

}  // namespace reachmeter
