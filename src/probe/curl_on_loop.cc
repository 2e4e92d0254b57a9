/*
 * Lets libcurl run transfers without blocking: libcurl says through OnSocket which descriptors to
 * watch and through OnTimer when it wants to be called, and the loop's events come back through
 * Act. Act hands them to libcurl, then ReadDone passes on the transfers that ended. All of it
 * shares one multi handle and at most one armed timer.
 */
#include "probe/curl_on_loop.h"

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace reachmeter {
namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  // Clients built on several threads wait here until the one initialisation is complete.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlOnLoop::CurlOnLoop(EventLoop& loop, long max_host_connections, Finished finished)
    : loop_(loop), finished_(std::move(finished)) {
  GlobalInitOnce();
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  // One thread uses them: no locks. TLS sessions are resumed across transfers.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections);
  // Idle connections kept for the next scrape, whatever the number of
  // servers (libcurl's default follows the number of transfers in flight).
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1024L);
}

CurlOnLoop::~CurlOnLoop() {
  // The timer's task holds a bare pointer to this object, so it must not outlive it.
  if (timer_ != 0) loop_.CancelTimer(timer_);
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
}

CURLMcode CurlOnLoop::Add(CURL* handle) { return curl_multi_add_handle(multi_, handle); }

void CurlOnLoop::Remove(CURL* handle) { curl_multi_remove_handle(multi_, handle); }

void CurlOnLoop::Act(curl_socket_t fd, int action) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, action, &running);
  ReadDone();
}

void CurlOnLoop::ReadDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    // Removing the handle invalidates `msg`, hence the copies above. It comes before the callback
    // because `finished_` may add the same handle again for another hop.
    curl_multi_remove_handle(multi_, easy);
    finished_(easy, rc);
  }
}

int CurlOnLoop::OnSocket(CURL*, curl_socket_t fd, int what, void* client, void* socket_data) {
  auto* self = static_cast<CurlOnLoop*>(client);
  if (what == CURL_POLL_REMOVE) {
    // Non-null socket data marks a descriptor the loop already watches; it is set after the first
    // successful Watch.
    if (socket_data != nullptr) {
      self->loop_.Unwatch(fd);
      curl_multi_assign(self->multi_, fd, nullptr);
    }
    return 0;
  }
  uint32_t events = 0;
  // CURL_POLL_INOUT is 3, both bits, so it sets both events.
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  if (socket_data == nullptr) {
    auto watched = self->loop_.Watch(fd, events, [self, fd](uint32_t ready) {
      int action = 0;
      // A hang-up counts as readable, so that libcurl reads and finds the end itself.
      if (ready & (EPOLLIN | EPOLLHUP)) action |= CURL_CSELECT_IN;
      if (ready & EPOLLOUT) action |= CURL_CSELECT_OUT;
      if (ready & EPOLLERR) action |= CURL_CSELECT_ERR;
      self->Act(fd, action);
    });
    if (!watched) return -1;
    curl_multi_assign(self->multi_, fd, self);
  } else if (!self->loop_.Modify(fd, events)) {
    return -1;
  }
  return 0;
}

int CurlOnLoop::OnTimer(CURLM*, long timeout_ms, void* client) {
  auto* self = static_cast<CurlOnLoop*>(client);
  if (self->timer_ != 0) {
    self->loop_.CancelTimer(self->timer_);
    self->timer_ = 0;
  }
  // A negative time-out only asks for the old timer to go.
  if (timeout_ms < 0) return 0;
  self->timer_ = self->loop_.AddTimer(
      EventLoop::Clock::now() + std::chrono::milliseconds(timeout_ms), [self] {
        // Cleared before Act, which may re-enter OnTimer and store a new id.
        self->timer_ = 0;
        self->Act(CURL_SOCKET_TIMEOUT, 0);
      });
  return 0;
}

}  // namespace reachmeter
