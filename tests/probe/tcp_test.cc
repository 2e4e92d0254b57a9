/*
 * Tests the TCP port check against real sockets on loopback. LoopbackSocket is the far end,
 * listening or merely bound, and PortTestAndWait runs one check against its port, giving a
 * duration or an error whose text is compared in full. The kernel completes handshakes for a
 * listening socket by itself, so no server thread is needed, and AcceptPeer can look at a
 * connection afterwards.
 */
#include "probe/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "support/probe_runs.h"

namespace reachmeter {
namespace {
using testing::PortTestAndWait;

// A TCP socket on a loopback address and a free port; listening or merely
// bound (a bound, non-listening port refuses connections).
class LoopbackSocket {
 public:
  // A colon in ip selects IPv6. The port in ss stays 0, so the bind picks a free one and
  // getsockname reads it back. After each early return port_ is still 0, which ok() reports.
  LoopbackSocket(const std::string& ip, bool listening, int backlog = 16) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      inet_pton(AF_INET, ip.c_str(), &sin->sin_addr);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr);
      len = sizeof *sin6;
    }
    fd_.Reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (listening && listen(fd_.get(), backlog) != 0) return;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  bool ok() const { return port_ != 0; }
  int fd() const { return fd_.get(); }
  std::string port() const { return std::to_string(port_); }

  // The address of the next queued connection's peer.
  std::optional<std::string> AcceptPeer() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The socket is blocking, so call this only once a connection is known to be queued. The
    // accepted descriptor closes on return.
    const UniqueFd c(accept(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len));
    if (!c) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    }
    return std::string(buf);
  }

 private:
  // Open for the object's lifetime, which keeps the port from being handed to another program.
  UniqueFd fd_;
  uint16_t port_ = 0;
};

TEST(TcpPortTest, OpenAndClosedPortsOnBothFamilies) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    LoopbackSocket open(ip, /*listening=*/true);
    LoopbackSocket closed(ip, /*listening=*/false);
    if (!open.ok() || !closed.ok()) GTEST_SKIP() << "no loopback for " << ip;

    auto up = PortTestAndWait(ip, open.port(), "");
    ASSERT_TRUE(up.has_value()) << ip << ": " << up.error().message;
    EXPECT_GT(up->count(), 0) << ip;
    // Shows that the connection really reached this listener.
    EXPECT_TRUE(open.AcceptPeer().has_value()) << ip;

    auto down = PortTestAndWait(ip, closed.port(), "");
    ASSERT_FALSE(down.has_value()) << ip;
    EXPECT_EQ(down.error().message, "connect: connection refused") << ip;
  }
}

TEST(TcpPortTest, RefusesWhatCannotBeDialled) {
  LoopbackSocket open("127.0.0.1", /*listening=*/true);
  ASSERT_TRUE(open.ok());
  // The listener is open, so each failure comes from the arguments alone. 0 and 65536 lie just
  // outside the valid range; the sign, space and trailing x are forms that a lenient parser such
  // as strtol would let through.
  struct Case {
    std::string address, port, source, error;
  } cases[] = {
      {"127.0.0.1", "", "", "invalid port \"\""},  // no port
      {"127.0.0.1", "0", "", "invalid port \"0\""},
      {"127.0.0.1", "65536", "", "invalid port \"65536\""},
      {"127.0.0.1", "-1", "", "invalid port \"-1\""},
      {"127.0.0.1", "+" + open.port(), "", "invalid port \"+" + open.port() + "\""},
      {"127.0.0.1", " " + open.port(), "", "invalid port \" " + open.port() + "\""},
      {"127.0.0.1", open.port() + "x", "", "invalid port \"" + open.port() + "x\""},
      {"127.0.0.1", "http", "", "invalid port \"http\""},  // a service name is not a port
      {"not-an-address", open.port(), "", "invalid address \"not-an-address\""},
      {"127.0.0.1", open.port(), "not-an-address", "invalid source address \"not-an-address\""},
      {"127.0.0.1", open.port(), "::1", "source address ::1 is not of the family of 127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto got = PortTestAndWait(c.address, c.port, c.source);
    ASSERT_FALSE(got.has_value()) << c.address << " port '" << c.port << "' source " << c.source;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(TcpPortTest, SourceAddressIsWhatThePeerSees) {
  LoopbackSocket open("127.0.0.1", /*listening=*/true);
  ASSERT_TRUE(open.ok());
  auto got = PortTestAndWait("127.0.0.1", open.port(), "127.0.0.2");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(open.AcceptPeer(), "127.0.0.2");
}

TEST(TcpPortTest, SourceThatCannotBeBoundFailsTheTest) {
  // Listening, so that a refused connection cannot be the cause of the error.
  LoopbackSocket open("::1", /*listening=*/true);
  if (!open.ok()) GTEST_SKIP() << "no IPv6 loopback";
  // ::2 is no address of this host: the bind fails and nothing is sent.
  auto got = PortTestAndWait("::1", open.port(), "::2");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "bind ::2: cannot assign requested address");
}

TEST(TcpPortTest, SilentPortTimesOut) {
  // A listener whose accept queue is full drops further SYNs, so the
  // connection stays pending until the test's own time-out.
  LoopbackSocket silent("127.0.0.1", /*listening=*/true, /*backlog=*/0);
  ASSERT_TRUE(silent.ok());
  // The first connection is established and fills the queue.
  ASSERT_TRUE(PortTestAndWait("127.0.0.1", silent.port(), "").has_value());
  // The first connection stays queued because nothing here calls accept, so this second check
  // finds no room.
  auto got = PortTestAndWait("127.0.0.1", silent.port(), "", std::chrono::milliseconds(200));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "connect: no answer within 200 ms");
}

}  // namespace
}  // namespace reachmeter
