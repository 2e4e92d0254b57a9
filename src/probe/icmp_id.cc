#include "probe/icmp_id.h"

namespace reachmeter {
namespace {

// The stored value at which the identifiers start again at 1: they stay well
// inside the 16 bits of the ICMP identifier field.
constexpr int32_t kWrapAt = 65500;

}  // namespace

int32_t IcmpID::Get() {
  while (true) {
    int32_t v = icmpID.load();
    if (v == 0) {
      // Only the first caller may start the sequence: a plain store here
      // could put 1 back after another caller already handed it out.
      int32_t zero = 0;
      icmpID.compare_exchange_strong(zero, 1);
      continue;
    }
    int32_t wrap = kWrapAt;
    if (icmpID.compare_exchange_strong(wrap, 2)) return 1;
    if (v >= kWrapAt) continue;  // the wrap went to another caller: reload
    if (icmpID.compare_exchange_strong(v, v + 1)) return v;
  }
}

IcmpID& ProcessIcmpID() {
  static IcmpID* source = new IcmpID();
  return *source;
}

}  // namespace reachmeter
