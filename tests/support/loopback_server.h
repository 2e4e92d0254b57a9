#pragma once

// Small loopback endpoints for tests that probe targets on 127.0.0.1.
//
//   LoopbackServer tcp("");               // accepts and closes at once
//   LoopbackServer http("HTTP/1.1 200 OK\r\n...");  // one canned answer each
//   RefusingPort closed;                  // connections to closed.port() are refused

#include <cstdint>
#include <string>
#include <thread>

#include "common/fd.h"

namespace reachmeter::testing {

// Accepts on 127.0.0.1 (of the network namespace of the thread that makes
// it, so it also serves inside a lab node) until destroyed, and answers every
// connection with `reply`, read up to the request's blank line first; with no
// reply (a bare TCP listener) the connection is just closed. port() is 0 when
// the socket could not be set up.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string reply, int backlog = 256);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void Serve();

  std::string reply_;
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A socket bound on 127.0.0.1 (of the making thread's namespace) that does
// not listen: connections to its port are refused, and no other socket takes
// the port while it lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace reachmeter::testing
