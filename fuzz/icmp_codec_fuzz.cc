// Feeds arbitrary datagrams to the ICMP reply parser, as a raw socket would
// deliver them (IPv4 header first), and checks its invariants: among them
// that the key the engine files an answer under is the key of every exchange
// the answer matches, so that no answer is ever handed to the wrong exchange
// or lost.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "probe/icmp_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace reachmeter::icmp_codec;
  if (size < 2) return 0;
  // The first two bytes choose the identifier and sequence to match against.
  const int identifier = data[0];
  const int sequence = data[1];
  const std::span<const uint8_t> datagram(data + 2, size - 2);

  if (auto message = StripIPv4Header(datagram)) {
    if (message->data() < datagram.data() ||
        message->data() + message->size() != datagram.data() + datagram.size()) {
      std::abort();
    }
    const MatchKind kind = Match(*message, identifier, sequence);
    if (kind == MatchKind::kEchoReply && ((*message)[0] != 0 || message->size() != 13))
      std::abort();
    if (kind == MatchKind::kTimeExceeded && (*message)[0] != 11) std::abort();
    const auto key = AnswerKey(*message);
    if (kind != MatchKind::kNone &&
        (!key || key->identifier != identifier || key->sequence != sequence)) {
      std::abort();
    }
  }
  Match(datagram, identifier, sequence);
  // A looped-back transmitted frame: any bytes at all.
  if (auto sent = SentEchoKey(datagram)) {
    (void)sent;
  }
  return 0;
}
