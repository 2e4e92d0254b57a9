#pragma once

// A small HTTP/1.1 server on Boost.Beast. One io_context served by a small
// fixed pool of threads does every accept, read and write asynchronously;
// answers are built in memory. Handlers that may take long (a scrape) run on
// a separate small pool, so they never hold up accepting and reading.
// Everything a client can make the server hold is bounded (see HttpLimits),
// and running out of descriptors or memory refuses connections instead of
// ending the process. The graceful stop closes the listener and every
// connection that is not being answered at once, and waits for the others.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "common/error.h"

namespace boost::asio::ssl {
class context;
}

namespace reachmeter {

namespace detail {
struct HttpServerState;
}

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
  // Writes a whole body at once, without copying it.
  void SetBody(std::string body) {
    WriteHeader(200);
    if (body_.empty()) {
      body_ = std::move(body);
    } else {
      body_.append(body);
    }
  }

  // A body sent while it is produced (chunked), for answers too large to
  // hold whole: `first` is its beginning, and each call of `rest` appends
  // the next piece to its argument and answers whether more follows (an
  // error ends the connection, as the status has gone out already). Only
  // where CanStream(); HEAD requests and HTTP/1.0 clients get whole bodies.
  using BodySource = std::function<Result<bool>(std::string&)>;
  bool CanStream() const { return can_stream_; }
  void SetCanStream(bool can) { can_stream_ = can; }
  void Stream(std::string first, BodySource rest) {
    SetBody(std::move(first));
    source_ = std::move(rest);
  }
  bool streamed() const { return static_cast<bool>(source_); }
  BodySource TakeSource() { return std::move(source_); }

  int status() const { return status_; }
  const http::fields& header() const { return header_; }
  const std::string& body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

  // An answer given later, from any thread, so that a handler that waits for
  // something else (a reload) holds no thread of the server. A completion
  // dropped without a call answers 500.
  using Completion = std::function<void(ResponseWriter)>;
  // False when the answer must be written before the handler returns (a
  // writer outside the server).
  bool CanDefer() const { return static_cast<bool>(deferrer_); }
  // The handler returns at once; whatever it wrote here is ignored, and the
  // answer is the writer given to the completion.
  Completion Defer() {
    deferred_ = true;
    return deferrer_();
  }
  bool deferred() const { return deferred_; }
  void SetDeferrer(std::function<Completion()> deferrer) { deferrer_ = std::move(deferrer); }

 private:
  http::fields header_;
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
  BodySource source_;
  bool can_stream_ = false;
  bool deferred_ = false;
  std::function<Completion()> deferrer_;
};

using Handler = std::function<void(ResponseWriter&, const HttpRequest&)>;

// The standard plain-text error answer: the text and a line feed.
void PlainError(ResponseWriter& w, std::string_view text, int code);

// The path of the request target, percent-decoded, without the query.
// Empty when the target cannot be decoded.
std::string RequestPath(const HttpRequest& req);

// The text that ListenAndServe returns after Shutdown.
inline constexpr const char kServerClosed[] = "server closed";

// What Shutdown returns when requests were still being answered at its deadline.
inline constexpr const char kShutdownTimedOut[] =
    "the stop's deadline passed while requests were being answered";

// Connections open at once. Beyond it the connection that has waited longest
// for a request, or for the rest of one, is closed to make room; when every
// connection is being answered, new connections wait in the backlog. Never
// more than half the process's open-file limit, the rest being the probes'.
inline constexpr size_t kMaxConnections = 512;
// From a connection's first byte (or its start) to the end of a request's
// header; a slower sender is cut off. Also bounds a TLS handshake and reading
// a body.
inline constexpr std::chrono::seconds kHeaderReadTimeout{10};
// The same while the server is at its connection bound, so that slow senders
// cannot keep the others out.
inline constexpr std::chrono::seconds kHeaderReadTimeoutWhenFull{1};
// A keep-alive connection waits this long for its next request. Above the
// usual scrape intervals, so that a scraper keeps its connection.
inline constexpr std::chrono::seconds kIdleTimeout{90};
// Writing one answer.
inline constexpr std::chrono::seconds kWriteTimeout{30};
// A request's line and header fields together; beyond it, 431.
inline constexpr size_t kMaxHeaderBytes = 32 * 1024;
// No route takes a body: one is read and thrown away up to this size; beyond
// it, 413 and the connection closes.
inline constexpr size_t kMaxDiscardedBody = 64 * 1024;
// The process's threads stay at 14 at most, whatever the number of
// concurrent scrapes and /probe requests, as none waits for a probe: the main
// thread, the one that serves, the two signal tasks (4); the pools below
// (kIoThreads, kHandlerThreads, kCheckThreads: 6); the probing engine's loop,
// which also ticks the planner of continuous probing and times /probe
// deadlines (1); the scrapes' WorkPool, which also plans (2); the rate
// limiter's ticker when the limit is on (1). A reload runs on a thread of its
// own while it lasts (15).
//
// Threads that accept, read and write.
inline constexpr int kIoThreads = 2;
// Threads that run the handlers that may take a while. A scrape only starts
// there (its answer is written when its collection completes), so two serve
// any number of concurrent scrapes.
inline constexpr int kHandlerThreads = 2;
// Threads that verify credentials (a bcrypt check, tens of milliseconds of
// CPU each), apart from the others so that a flood of wrong passwords holds
// up nothing else; and how many such requests may wait for them before more
// are refused at once (429).
inline constexpr int kCheckThreads = 2;
inline constexpr size_t kMaxQueuedChecks = 4;
// After a refused accept (out of descriptors or memory), the listener rests
// this long before it tries again.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};
// After an error answer, what the client still sends is read and dropped for
// at most this long before the close, so that it gets to read the answer.
inline constexpr std::chrono::seconds kLingerTimeout{2};

struct HttpLimits {
  size_t max_connections = kMaxConnections;
  std::chrono::milliseconds header_timeout = kHeaderReadTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  size_t max_header_bytes = kMaxHeaderBytes;
  size_t max_body_bytes = kMaxDiscardedBody;
};

struct HttpServerOptions {
  HttpLimits limits;
  // Requests for which this answers true run on the handler pool; the others
  // are answered on the I/O threads and must not block.
  std::function<bool(const HttpRequest&)> offload;
  // Requests for which this answers true (credentials to verify) run on the
  // check pool, ahead of `offload`.
  std::function<bool(const HttpRequest&)> offload_check;
  // When set, every connection must begin with a TLS handshake; plain HTTP is
  // answered 400 and closed.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Set on every answer.
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpServer {
 public:
  // `address` is "host:port"; an empty host listens on every address, an IPv6
  // host is written in brackets.
  HttpServer(std::string address, Handler handler, HttpServerOptions options = {});
  // Stops the threads; waits for handlers still running.
  ~HttpServer();

  // Listens and serves until Shutdown; then returns kServerClosed.
  Status ListenAndServe();

  // Closes the listener and idle connections, then waits for active requests
  // until `deadline` (kShutdownTimedOut when it passes).
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  const std::string& address() const { return address_; }
  // Connections open right now.
  size_t OpenConnections() const;

 private:
  std::string address_;
  std::shared_ptr<detail::HttpServerState> state_;
};

}  // namespace reachmeter
