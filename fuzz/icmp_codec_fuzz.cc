// Feeds arbitrary datagrams to the ICMP reply parser, as a raw socket would
// deliver them (IPv4 header first), and checks its invariants.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "probe/icmp.h"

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
    if (kind == MatchKind::kEchoReply && ((*message)[0] != 0 || message->size() != 13)) std::abort();
    if (kind == MatchKind::kTimeExceeded && (*message)[0] != 11) std::abort();
  }
  Match(datagram, identifier, sequence);
  return 0;
}
