#pragma once

// Opening the server's listening socket from its "host:port" address.

#include <string>

#include "common/error.h"
#include "common/fd.h"

namespace reachmeter {

// Binds and listens on `address`: "host:port", an empty host for every
// address (one dual-stack socket where IPv6 is there), an IPv6 host in
// brackets. The error names the address and what went wrong.
Result<UniqueFd> OpenListeningSocket(const std::string& address);

}  // namespace reachmeter
