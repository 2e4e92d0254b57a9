/*
 * Runs the accept loop of the server on one strand. DoAccept starts a single accept, OnAccept
 * hands the socket to the serve callback, and MaybeAccept asks the registry whether to go on. The
 * loop pauses when the registry is full and resumes through the OnRoom callback set in the
 * constructor. Open must succeed before Accept has any effect.
 */
#include "server/listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include "log/logger.h"
#include "server/http.h"

namespace reachmeter::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Tells shortages, which call for a rest, from failures of one connection, after which accepting
// goes on at once. ENFILE is the system-wide file limit, apart from the process's own
// (no_descriptors).
bool IsResourceShortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
         ec == asio::error::no_buffer_space ||
         ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

Listener::Listener(asio::io_context& ioc, ConnectionRegistry& registry, Serve serve)
    : ioc_(ioc), registry_(registry), serve_(std::move(serve)), strand_(asio::make_strand(ioc)) {
  registry_.OnRoom([this] { asio::post(strand_, [this] { DoAccept(); }); });
}

Status Listener::Open(UniqueFd fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  acceptor_.emplace(strand_);
  error_code ec;
  // The protocol must match the socket's family, which getsockname supplied. Until assign succeeds
  // fd stays the owner, hence the Release only after the error check.
  acceptor_->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return Errorf("listening: {}", ec.message());
  fd.Release();  // the acceptor's now
  backoff_.emplace(strand_);
  return {};
}

void Listener::Accept() {
  asio::post(strand_, [this] { DoAccept(); });
}

void Listener::Close() {
  // Posted because the acceptor may be in use on the strand. A pending accept then ends with
  // operation_aborted, and a DoAccept still queued finds the acceptor closed.
  asio::post(strand_, [this] {
    error_code ec;
    if (acceptor_) acceptor_->close(ec);
    if (backoff_) backoff_->cancel();
  });
}

void Listener::CloseUnstarted() {
  error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
}

void Listener::DoAccept() {
  if (!acceptor_ || !acceptor_->is_open()) return;
  acceptor_->async_accept(asio::make_strand(ioc_), [this](const error_code& ec, tcp::socket sock) {
    OnAccept(ec, std::move(sock));
  });
}

void Listener::OnAccept(const error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || !acceptor_ || !acceptor_->is_open()) return;
  if (ec) {
    if (!IsResourceShortage(ec)) return DoAccept();  // the client gave up first
    // Out of descriptors or memory: make room if an idle connection can go,
    // and rest before the next try instead of spinning on the listener.
    registry_.EvictOldestIdle();
    const auto now = std::chrono::steady_clock::now();
    // With a 100 ms back-off a lasting shortage means about ten tries a second, but at most one
    // warning a minute.
    if (now - last_accept_warning_ > std::chrono::minutes(1)) {
      last_accept_warning_ = now;
      log::Warnf("Accepting a connection failed: {}; retrying", ec.message());
    }
    backoff_->expires_after(kAcceptBackoff);
    backoff_->async_wait([this](const error_code& e) {
      if (!e) DoAccept();
    });
    return;
  }
  try {
    serve_(std::move(sock));
  } catch (const std::exception&) {
    // Out of memory: this connection closes; the next accept may fare better.
  }
  MaybeAccept();
}

void Listener::MaybeAccept() {
  switch (registry_.PauseIfFull()) {
    case ConnectionRegistry::Room::kClosing:
      return;
    case ConnectionRegistry::Room::kFull:
      // Waits until a client is in the backlog without accepting it, so MakeRoom is called only
      // when someone needs the place.
      acceptor_->async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
        if (!ec) registry_.MakeRoom();
      });
      return;
    case ConnectionRegistry::Room::kFree:
      DoAccept();
      return;
  }
}

}  // namespace reachmeter::detail
