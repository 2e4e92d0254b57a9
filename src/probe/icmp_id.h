#pragma once

#include <atomic>
#include <cstdint>

namespace reachmeter {

// A source of ICMP echo identifiers: 1, 2, ..., 65499, then 1 again.
class IcmpID {
 public:
  int32_t Get();

 private:
  std::atomic<int32_t> icmpID{0};
};

// The one identifier source of the process. Every ping series and every trace
// takes its identifier here, so runs that overlap carry different identifiers
// and never take each other's answers.
IcmpID& ProcessIcmpID();

}  // namespace reachmeter
