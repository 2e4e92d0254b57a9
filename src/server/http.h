#pragma once

// A small HTTP/1.1 server on Boost.Beast: one thread per connection, answers
// built in memory, and a graceful stop that closes the listener and idle
// keep-alive connections at once and waits for active requests.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "common/error.h"

namespace reachmeter {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;

// Collects one answer. Status 200 unless WriteHeader says otherwise; headers
// set after the first write are still sent, as the answer is buffered.
class ResponseWriter {
 public:
  http::fields& Header() { return header_; }
  void WriteHeader(int status) {
    if (wrote_header_) return;
    status_ = status;
    wrote_header_ = true;
  }
  void Write(std::string_view bytes) {
    WriteHeader(200);
    body_.append(bytes);
  }

  int status() const { return status_; }
  const http::fields& header() const { return header_; }
  const std::string& body() const { return body_; }

 private:
  http::fields header_;
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, const HttpRequest&)>;

// The standard plain-text error answer: the text and a line feed.
void PlainError(ResponseWriter& w, std::string_view text, int code);

// The path of the request target, percent-decoded, without the query.
// Empty when the target cannot be decoded.
std::string RequestPath(const HttpRequest& req);

// The text that ListenAndServe returns after Shutdown.
inline constexpr const char kServerClosed[] = "http: Server closed";

class HttpServer {
 public:
  // `address` is "host:port"; an empty host listens on every address, an IPv6
  // host is written in brackets.
  HttpServer(std::string address, Handler handler);
  ~HttpServer();

  // Listens and serves until Shutdown; then returns kServerClosed.
  Status ListenAndServe();

  // Closes the listener and idle connections, then waits for active requests
  // until `deadline` ("context deadline exceeded" when it passes).
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  const std::string& address() const { return address_; }

 private:
  struct State;
  std::string address_;
  std::shared_ptr<State> state_;
};

}  // namespace reachmeter
