#pragma once

#include <cerrno>

namespace reachmeter {

// Whether a non-blocking call failed with `err` only because it would have
// blocked. Linux gives EAGAIN and EWOULDBLOCK the same number.
static_assert(EAGAIN == EWOULDBLOCK);
constexpr bool WouldBlock(int err) { return err == EAGAIN; }

}  // namespace reachmeter
