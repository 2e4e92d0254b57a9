#pragma once

// One HTTP connection from its first byte to its close: the TLS handshake,
// reading requests with their time-outs and bounds, handing them to the
// handler (on a pool when it may block), and writing the answers, whole or
// streamed.

#include <atomic>
#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/connection_registry.h"
#include "server/http.h"

namespace reachmeter::detail {

// What every connection of one server shares.
struct SessionShared {
  SessionShared(Handler h, HttpServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  Handler handler;
  HttpServerOptions options;
  ConnectionRegistry registry;
  // The pools for handlers that may block and for credential checks, and the
  // requests waiting for the latter.
  boost::asio::io_context* handler_pool = nullptr;
  boost::asio::io_context* check_pool = nullptr;
  std::atomic<size_t> queued_checks{0};
};

// Serves an accepted connection, unless the server is closing. Throws
// std::bad_alloc.
void StartSession(SessionShared& shared, boost::asio::ip::tcp::socket sock);

}  // namespace reachmeter::detail
