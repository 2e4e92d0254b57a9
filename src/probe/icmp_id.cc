#include "probe/icmp_id.h"

namespace reachmeter {

int32_t IcmpID::Get() {
  while (true) {
    int32_t v = icmpID.load();
    if (v == 0) {
      icmpID.store(1);
      v = 1;
    }
    int32_t wrap = 65500;
    if (icmpID.compare_exchange_strong(wrap, 2)) return 1;
    if (icmpID.compare_exchange_strong(v, v + 1)) return v;
  }
}

IcmpID& ProcessIcmpID() {
  static IcmpID* source = new IcmpID();
  return *source;
}

}  // namespace reachmeter
