#pragma once

// Reading an ICMP socket: the answers to echo requests, and the kernel's
// transmit time stamps of the requests, each with the identifier and
// sequence number of the request it is about.

#include <sys/socket.h>
#include <time.h>

#include <functional>

#include "probe/echo_transport.h"
#include "probe/icmp_codec.h"
#include "probe/icmp_socket.h"

namespace reachmeter {

// An echo reply or time exceeded report that answers the request with `key`
// (as it went on the wire).
struct EchoAnswer {
  icmp_codec::EchoKey key;
  MatchKind kind = MatchKind::kNone;
  sockaddr_storage from{};  // who sent it
  timespec received{};      // the kernel's receive stamp; zero when it gave none
};

// The kernel's transmit time stamp of the request with `key`.
struct SentStamp {
  icmp_codec::EchoKey key;
  timespec sent{};
};

using OnEchoAnswer = std::function<void(const EchoAnswer&)>;
using OnSentStamp = std::function<void(const SentStamp&)>;

// Reads the socket's error queue: transmit stamps, and on a datagram socket
// the time exceeded reports for its requests.
void ReadErrorQueue(const IcmpSocket& socket, const OnSentStamp& on_sent,
                    const OnEchoAnswer& on_answer);

// Reads the messages waiting on the socket and hands on those that answer
// an echo request.
void ReadAnswers(const IcmpSocket& socket, const OnEchoAnswer& on_answer);

}  // namespace reachmeter
