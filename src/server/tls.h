#pragma once

// The listener's TLS context, built once from the web configuration.

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "common/error.h"
#include "config/web_config.h"

namespace reachmeter {

// Loads the certificate chain, the key and the client CA file; fails with the
// file and the reason when one cannot be used.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const TlsServerConfig& config);

}  // namespace reachmeter
