#pragma once

// libcurl's multi interface driven by an event loop: the loop watches the
// transfers' sockets and runs libcurl's timer, and finished transfers are
// handed back. For the loop's thread only.

#include <curl/curl.h>

#include <functional>

#include "probe/event_loop.h"

namespace reachmeter {

class CurlOnLoop {
 public:
  // Gets `handle` and the outcome of each finished transfer, once it has
  // been taken off the multi handle.
  using Finished = std::function<void(CURL* handle, CURLcode result)>;

  // At most `max_host_connections` connections to one server at once.
  CurlOnLoop(EventLoop& loop, long max_host_connections, Finished finished);
  ~CurlOnLoop();
  CurlOnLoop(const CurlOnLoop&) = delete;
  CurlOnLoop& operator=(const CurlOnLoop&) = delete;

  // TLS sessions shared by the transfers (CURLOPT_SHARE).
  CURLSH* Share() const { return share_; }
  // Starts a transfer; its end comes to `finished`.
  CURLMcode Add(CURL* handle);
  // Ends a transfer that has not finished, without a call to `finished`.
  void Remove(CURL* handle);

 private:
  void Act(curl_socket_t fd, int action);
  void ReadDone();

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* client, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* client);

  EventLoop& loop_;
  Finished finished_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  EventLoop::TimerId timer_ = 0;
};

}  // namespace reachmeter
