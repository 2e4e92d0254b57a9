// Feeds arbitrary bytes to what the HTTP server reads off a connection before
// any route runs: the request head as the parser takes it, the target's path
// (percent-decoding, absolute-form targets) and the metrics path check.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http.hpp>

#include "server/http.h"
#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The target on its own, as a parsed request line would carry it.
  reachmeter::HttpRequest direct;
  direct.target(boost::beast::string_view(bytes.data(), bytes.size()));
  const std::string path = reachmeter::RequestPath(direct);
  (void)reachmeter::CheckMetricsPath(path);

  // The same bytes as a whole request head.
  http::request_parser<http::string_body> parser;
  parser.body_limit(1 << 16);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && parser.is_header_done()) {
    (void)reachmeter::RequestPath(parser.get());
  }
  return 0;
}
