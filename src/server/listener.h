#pragma once

// Accepts connections on the listening socket and hands each to a session.
// At the connection bound it stops accepting until the registry has room;
// out of descriptors or memory it rests a moment instead of spinning.

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/error.h"
#include "common/fd.h"
#include "server/connection_registry.h"

namespace reachmeter::detail {

class Listener {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket)>;

  // Connections get strands of `ioc`; `serve` may throw std::bad_alloc,
  // which closes that connection only.
  Listener(boost::asio::io_context& ioc, ConnectionRegistry& registry, Serve serve);

  // Takes over the listening socket; accepting starts with Accept.
  Status Open(UniqueFd fd);
  void Accept();
  // Closes the listening socket, from any thread.
  void Close();
  // Closes it at once; only while no thread runs the io_context.
  void CloseUnstarted();

 private:
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket sock);
  void MaybeAccept();

  boost::asio::io_context& ioc_;
  ConnectionRegistry& registry_;
  Serve serve_;
  // The acceptor, the back-off timer and the warning's time belong to the
  // strand.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> backoff_;
  std::chrono::steady_clock::time_point last_accept_warning_{};
};

}  // namespace reachmeter::detail
