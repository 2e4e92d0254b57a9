#include "server/http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "common/fd.h"
#include "log/logger.h"

namespace reachmeter {

namespace {

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ListenResult {
  UniqueFd fd;
  std::string error;
};

// Opens the listening socket for "host:port", with the error texts of the
// usual "listen tcp ADDR: ..." form.
ListenResult OpenListener(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return {UniqueFd(), "listen tcp: address " + address + ": missing port in address"};
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return {UniqueFd(), "listen tcp: address " + address + ": too many colons in address"};
  }
  bool port_ok = !port.empty() && port.size() <= 5;
  for (char c : port) port_ok = port_ok && std::isdigit(static_cast<unsigned char>(c));
  if (!port_ok || std::stoi(port) > 65535) {
    return {UniqueFd(), "listen tcp: address " + port + ": invalid port"};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // No host: every address, IPv6 first so that one dual-stack socket serves both.
  int rc = getaddrinfo(host.empty() ? "::" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) rc = getaddrinfo("0.0.0.0", port.c_str(), &hints, &res);
  if (rc != 0) {
    return {UniqueFd(), "listen tcp " + address + ": lookup " + host + ": " + gai_strerror(rc)};
  }

  ListenResult out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      out.error = "listen tcp " + address + ": socket: " + ErrnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      out.error = "listen tcp " + address + ": bind: " + ErrnoText(errno);
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      out.error = "listen tcp " + address + ": listen: " + ErrnoText(errno);
      continue;
    }
    out = {std::move(fd), ""};
    break;
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

void PlainError(ResponseWriter& w, std::string_view text, int code) {
  w.Header().erase(http::field::content_length);
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

std::string RequestPath(const HttpRequest& req) {
  std::string_view target(req.target().data(), req.target().size());
  // Absolute-form targets (proxies) carry scheme and authority first.
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return {};
    int hi = HexValue(target[i + 1]);
    int lo = HexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

class ConnBase;

struct HttpServerState {
  HttpServerState(Handler h, HttpServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  Handler handler;
  HttpServerOptions options;
  size_t max_conns = kMaxConnections;

  // Guards everything down to the io_context. Connections read `stopping`
  // without it.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  std::atomic<bool> stopping{false};
  bool serving = false;        // ListenAndServe has listened and not returned
  bool accept_paused = false;  // at the connection bound; resumed by a close
  size_t open = 0;
  std::list<ConnBase*> conns;
  // Connections that may be closed to make room: idle, or reading a request
  // (from the start of its wait, when bytes may not even have come yet); the
  // longest waiting first.
  std::list<ConnBase*> idle;
  std::chrono::steady_clock::time_point last_accept_warning{};

  // Declared after what connections use on their way out: pending handlers,
  // and the connections they hold, go with the io_context.
  asio::io_context ioc{kIoThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  // The handler pool: its own io_context and threads, so that a pool that
  // could not be built whole can still be stopped and joined.
  asio::io_context handler_ioc{kHandlerThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> handler_work;
  std::vector<std::thread> handler_threads;
  // The check pool, likewise, and the requests waiting for it.
  asio::io_context check_ioc{kCheckThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> check_work;
  std::vector<std::thread> check_threads;
  std::atomic<size_t> queued_checks{0};
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff;

  Status Start(UniqueFd fd);
  void RunIo(asio::io_context& ctx);
  void StopThreads();
  void DoAccept();
  void OnAccept(const beast::error_code& ec, tcp::socket sock);
  void MaybeAccept();
  void OnWaitingWhileFull(const beast::error_code& ec);
  std::shared_ptr<ConnBase> TakeOldestIdleLocked();
  std::chrono::milliseconds HeaderTimeout();
  void Evict(std::shared_ptr<ConnBase> victim);
  void Reconsider();
  void CloseAll();

  bool Register(ConnBase* c);
  void Unregister(ConnBase* c);
  void SetIdle(ConnBase* c, bool idle_now);
};

class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  ConnBase(HttpServerState* st, asio::any_io_executor ex) : st_(st), ex_(std::move(ex)) {}
  virtual ~ConnBase() { st_->Unregister(this); }
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;

  virtual void Start() = 0;
  // Run on the connection's strand.
  virtual void CloseUnlessAnswering() = 0;
  // Closes an idle connection or one reading a request.
  virtual void CloseIfEvictable() = 0;

  const asio::any_io_executor& executor() const { return ex_; }

  // Under HttpServerState::mu.
  bool registered = false;
  bool in_idle = false;
  std::list<ConnBase*>::iterator all_pos;
  std::list<ConnBase*>::iterator idle_pos;

 protected:
  HttpServerState* st_;
  asio::any_io_executor ex_;
};

// A request body that is counted and dropped: no route takes one. The
// parser's body limit bounds how much is read.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kPlainToTls =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
// What a connection reads while it waits for a request.
constexpr size_t kIdleReadSize = 1024;
// An idle connection keeps at most this much buffer.
constexpr size_t kIdleBufferCapacity = 16 * 1024;

bool IsResourceShortage(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
         ec == asio::error::no_buffer_space ||
         ec == beast::error_code(ENFILE, beast::system_category());
}

bool HasContinueExpectation(const http::request_header<>& req) {
  auto it = req.find(http::field::expect);
  return req.version() >= 11 && it != req.end() && beast::iequals(it->value(), "100-continue");
}

template <class Stream>
class Connection final : public ConnBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... Args>
  Connection(HttpServerState* st, tcp::socket sock, Args&... args)
      : ConnBase(st, sock.get_executor()), stream_(std::move(sock), args...), timer_(ex_) {}

  void Start() override {
    asio::dispatch(ex_, [self = Self()] { self->Begin(); });
  }

  void CloseUnlessAnswering() override {
    if (phase_ != Phase::kAnswering) Close();
  }

  void CloseIfEvictable() override {
    if (phase_ == Phase::kIdle || phase_ == Phase::kReading) {
      Close();
    } else {
      st_->Reconsider();
    }
  }

 private:
  enum class Phase { kIdle, kReading, kAnswering, kLingering, kClosed };

  std::shared_ptr<Connection> Self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }
  const HttpLimits& Limits() const { return st_->options.limits; }

  void SetPhase(Phase p) {
    // A connection that waits for a request, or for the rest of one, may
    // make room for another.
    st_->SetIdle(this, p == Phase::kIdle || p == Phase::kReading);
    phase_ = p;
  }

  void ArmTimer(std::chrono::milliseconds d) {
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = Self(), gen](const beast::error_code& ec) {
      if (ec || gen != self->timer_gen_) return;
      self->Close();
    });
  }
  void CancelTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void Begin() {
    if (st_->stopping) return Close();
    if constexpr (kTls) {
      // A plain HTTP request gets a word of explanation instead of a
      // handshake failure.
      SetPhase(Phase::kIdle);
      ArmTimer(st_->HeaderTimeout());
      Socket().async_wait(tcp::socket::wait_read, [self = Self()](const beast::error_code& ec) {
        self->OnFirstTlsByte(ec);
      });
    } else {
      WaitForRequest(st_->HeaderTimeout());
    }
  }

  void OnFirstTlsByte(const beast::error_code& ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    unsigned char first = 0;
    const ssize_t n = ::recv(Socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      Socket().async_wait(tcp::socket::wait_read,
                          [self = Self()](const beast::error_code& e) { self->OnFirstTlsByte(e); });
      return;
    }
    if (n <= 0) return Close();
    SetPhase(Phase::kReading);
    if (first != 0x16) {  // not a TLS handshake record
      asio::async_write(Socket(), asio::buffer(kPlainToTls.data(), kPlainToTls.size()),
                        [self = Self()](const beast::error_code& e, size_t) {
                          if (self->phase_ == Phase::kClosed) return;
                          if (e) return self->Close();
                          self->Linger();
                        });
      return;
    }
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = Self()](const beast::error_code& e) {
                                if (self->phase_ == Phase::kClosed) return;
                                if (e) return self->Close();
                                self->WaitForRequest(self->st_->HeaderTimeout());
                              });
    }
  }

  void WaitForRequest(std::chrono::milliseconds timeout) {
    if (st_->stopping) return Close();
    if (buffer_.size() > 0) return ReadHeader();
    if (buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
    SetPhase(Phase::kIdle);
    ArmTimer(timeout);
    stream_.async_read_some(buffer_.prepare(kIdleReadSize),
                            [self = Self()](const beast::error_code& ec, size_t n) {
                              if (self->phase_ == Phase::kClosed) return;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    SetPhase(Phase::kReading);
    ArmTimer(st_->HeaderTimeout());
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(Limits().max_header_bytes));
    parser_->body_limit(Limits().max_body_bytes);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = Self()](const beast::error_code& ec, size_t) { self->OnHeader(ec); });
  }

  // True when `ec` ended the request and the connection is dealt with.
  bool Failed(const beast::error_code& ec) {
    if (phase_ == Phase::kClosed) return true;
    if (!ec) return false;
    if (ec == http::error::header_limit) {
      Refuse(431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      Refuse(413, "413 Request Entity Too Large");
    } else if (ec.category() == http::make_error_code(http::error::header_limit).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      Refuse(400, "400 Bad Request");
    } else {
      Close();
    }
    return true;
  }

  void OnHeader(const beast::error_code& ec) {
    if (Failed(ec)) return;
    // Framing that the parser does not take as a chunked body would leave the
    // body on the wire to be read as the next request: a front end that frames
    // it differently could smuggle a request past itself. Only a final
    // "chunked" is understood; anything else ends the connection.
    const auto& head = parser_->get();
    if (head.count(http::field::transfer_encoding) != 0 && !parser_->chunked()) {
      return Refuse(501, "501 Not Implemented");
    }
    // HTTP/1.1 requires exactly one Host; two may name different hosts to
    // different readers.
    const size_t hosts = head.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) {
      return Refuse(400, "400 Bad Request");
    }
    if (parser_->is_done()) return Dispatch();
    if (HasContinueExpectation(parser_->get())) {
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = Self()](const beast::error_code& e, size_t) {
                          if (self->phase_ == Phase::kClosed) return;
                          if (e) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    ArmTimer(st_->HeaderTimeout());
    http::async_read(stream_, buffer_, *parser_,
                     [self = Self()](const beast::error_code& ec, size_t) {
                       if (self->Failed(ec)) return;
                       self->Dispatch();
                     });
  }

  void Dispatch() {
    CancelTimer();
    req_ = HttpRequest(std::move(parser_->get().base()));
    parser_.reset();
    SetPhase(Phase::kAnswering);
    const auto& offload = st_->options.offload;
    if (const auto& check = st_->options.offload_check; check && check(req_)) {
      if (st_->queued_checks.fetch_add(1) >= kMaxQueuedChecks) {
        --st_->queued_checks;
        ResponseWriter w;
        w.Header().set(http::field::retry_after, "1");
        PlainError(w, "429 Too Many Requests", 429);
        return Answer(w, false);
      }
      asio::post(st_->check_ioc, [self = Self()]() noexcept {
        --self->st_->queued_checks;
        self->HandleAndAnswer();
      });
      return;
    }
    if (offload && offload(req_)) {
      asio::post(st_->handler_ioc, [self = Self()]() noexcept { self->HandleAndAnswer(); });
      return;
    }
    ResponseWriter w = RunHandler();
    if (w.deferred()) return;
    Answer(w, false);
  }

  // The answer to a deferred request, once; 500 when its handler drops it.
  struct Pending {
    std::shared_ptr<Connection> conn;
    uint64_t request;
    std::atomic<bool> done{false};

    void Finish(ResponseWriter w) {
      if (done.exchange(true)) return;
      asio::post(conn->ex_, [conn = conn, request = request, w = std::move(w)]() mutable {
        // A request answered already (its handler threw after deferring)
        // takes no second answer.
        if (conn->answers_ != request || conn->phase_ != Phase::kAnswering) return;
        conn->Answer(w, false);
      });
    }
    ~Pending() {
      if (done) return;
      try {
        ResponseWriter w;
        PlainError(w, "Internal Server Error", 500);
        Finish(std::move(w));
      } catch (...) {
        // Out of memory: the connection closes with its last owner.
      }
    }
  };

  // Runs the handler on a thread of a pool and answers on the connection's
  // own executor, unless the handler answers later itself.
  void HandleAndAnswer() noexcept {
    try {
      ResponseWriter w = RunHandler();
      if (w.deferred()) return;
      asio::post(ex_, [self = Self(), w = std::move(w)]() mutable { self->Answer(w, false); });
    } catch (...) {
      // Out of memory on the way back: the connection closes with its last
      // owner.
    }
  }

  ResponseWriter RunHandler() {
    ResponseWriter w;
    w.SetCanStream(req_.version() >= 11 && req_.method() != http::verb::head);
    w.SetDeferrer([self = Self(), request = answers_.load()]() -> ResponseWriter::Completion {
      auto pending = std::make_shared<Pending>(self, request);
      return [pending](ResponseWriter answer) { pending->Finish(std::move(answer)); };
    });
    try {
      st_->handler(w, req_);
    } catch (...) {
      // One failing request must not take the process down with it.
      w = ResponseWriter();
      PlainError(w, "Internal Server Error", 500);
    }
    return w;
  }

  // Answers a request that could not be read, then closes.
  void Refuse(int code, std::string_view text) {
    req_ = HttpRequest();
    req_.version(11);
    ResponseWriter w;
    PlainError(w, text, code);
    Answer(w, true);
  }

  void Answer(ResponseWriter& w, bool refused) {
    ++answers_;
    if (phase_ == Phase::kClosed) return;
    const bool keep = !refused && req_.keep_alive() && !st_->stopping;
    const auto status = static_cast<http::status>(w.status());
    auto fill = [&](auto& res) {
      for (const auto& f : w.header()) res.set(f.name_string(), f.value());
      for (const auto& [name, value] : st_->options.headers) res.set(name, value);
      if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
      res.keep_alive(keep);
    };
    auto done = [self = Self(), keep, refused](const beast::error_code& ec, size_t) {
      self->res_.reset();
      self->head_res_.reset();
      self->stream_sr_.reset();
      self->stream_res_.reset();
      self->source_ = nullptr;
      self->piece_ = std::string();
      self->req_ = HttpRequest();  // an idle connection keeps no header
      if (self->phase_ == Phase::kClosed) return;
      if (ec) return self->Close();
      if (refused) return self->Linger();
      if (!keep) return self->Close();
      self->WaitForRequest(self->Limits().idle_timeout);
    };
    ArmTimer(Limits().write_timeout);
    if (req_.method() == http::verb::head) {
      head_res_.emplace(status, req_.version());
      fill(*head_res_);
      head_res_->content_length(w.body().size());
      http::async_write(stream_, *head_res_, std::move(done));
      return;
    }
    if (w.streamed()) {
      // Chunked: the header, then each piece as it is produced. Producing a
      // piece is a short burst of work on this connection's executor, and a
      // slow reader holds nothing but its own answer's state.
      stream_res_.emplace(status, req_.version());
      fill(*stream_res_);
      stream_res_->chunked(true);
      stream_sr_.emplace(*stream_res_);
      piece_ = w.TakeBody();
      source_ = w.TakeSource();
      http::async_write_header(
          stream_, *stream_sr_,
          [self = Self(), done = std::move(done)](const beast::error_code& ec, size_t n) mutable {
            if (ec || self->phase_ == Phase::kClosed) return done(ec, n);
            self->WritePiece(std::move(done));
          });
      return;
    }
    res_.emplace(status, req_.version());
    fill(*res_);
    res_->body() = w.TakeBody();
    res_->prepare_payload();
    http::async_write(stream_, *res_, std::move(done));
  }

  // Writes piece_ as a chunk (or the last chunk once the source is done),
  // then produces the next piece.
  template <class Done>
  void WritePiece(Done done) {
    if (piece_.empty()) {
      stream_sr_.reset();
      source_ = nullptr;
      asio::async_write(stream_, http::make_chunk_last(), std::move(done));
      return;
    }
    asio::async_write(
        stream_, http::make_chunk(asio::buffer(piece_.data(), piece_.size())),
        [self = Self(), done = std::move(done)](const beast::error_code& ec, size_t n) mutable {
          if (ec || self->phase_ == Phase::kClosed) return done(ec, n);
          self->piece_.clear();
          while (self->source_ && self->piece_.empty()) {
            Result<bool> more = self->source_(self->piece_);
            if (!more) {
              // The status went out already: the cut answer is the only way
              // left to tell the client.
              log::LogErrorf("Answer failed while it was sent: {}", more.error().message);
              self->source_ = nullptr;
              self->piece_.clear();
              return done(beast::error_code(asio::error::operation_aborted), n);
            }
            if (!*more) self->source_ = nullptr;
          }
          self->WritePiece(std::move(done));
        });
  }

  // After an error answer the client may still be sending (a large body):
  // read and drop it for a while, so that closing does not reset the
  // connection before the answer is read.
  void Linger() {
    SetPhase(Phase::kLingering);
    beast::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    ArmTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTimeout));
    if (!scratch_) scratch_ = std::make_unique<char[]>(kIdleReadSize * 4);
    DrainSome();
  }
  void DrainSome() {
    Socket().async_read_some(asio::buffer(scratch_.get(), kIdleReadSize * 4),
                             [self = Self()](const beast::error_code& ec, size_t) {
                               if (self->phase_ == Phase::kClosed) return;
                               if (ec) return self->Close();
                               self->DrainSome();
                             });
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    SetPhase(Phase::kClosed);
    CancelTimer();
    beast::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  Stream stream_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  // Answers begun; read by the handler pool when a handler defers.
  std::atomic<uint64_t> answers_{0};
  Phase phase_ = Phase::kReading;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<DiscardBody>> parser_;
  HttpRequest req_;
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::response<http::empty_body>> head_res_;
  // A streamed answer: its header, its serializer, the piece being written
  // and what produces the next.
  std::optional<http::response<http::empty_body>> stream_res_;
  std::optional<http::response_serializer<http::empty_body>> stream_sr_;
  std::string piece_;
  ResponseWriter::BodySource source_;
  std::unique_ptr<char[]> scratch_;
};

using PlainConnection = Connection<tcp::socket>;
using TlsConnection = Connection<ssl::stream<tcp::socket>>;

Status HttpServerState::Start(UniqueFd fd) {
  rlimit nofile{};
  max_conns = std::max<size_t>(options.limits.max_connections, 1);
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    max_conns = std::clamp<size_t>(static_cast<size_t>(nofile.rlim_cur / 2), 1, max_conns);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  try {
    acceptor.emplace(accept_strand);
    beast::error_code ec;
    acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) return Errorf("listen tcp: {}", ec.message());
    fd.Release();  // the acceptor's now
    backoff.emplace(accept_strand);
    work.emplace(ioc.get_executor());
    handler_work.emplace(handler_ioc.get_executor());
    // std::system_error when the process may start no more threads: what
    // started is stopped again, and the failure is the caller's to report.
    check_work.emplace(check_ioc.get_executor());
    for (int i = 0; i < kHandlerThreads; ++i) {
      handler_threads.emplace_back([this] { RunIo(handler_ioc); });
    }
    for (int i = 0; i < kCheckThreads; ++i) {
      check_threads.emplace_back([this] { RunIo(check_ioc); });
    }
    for (int i = 0; i < kIoThreads; ++i) io_threads.emplace_back([this] { RunIo(ioc); });
  } catch (const std::exception& e) {
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    StopThreads();
    return Errorf("starting the HTTP server: {}", e.what());
  }
  asio::post(accept_strand, [this] { DoAccept(); });
  return {};
}

void HttpServerState::RunIo(asio::io_context& ctx) {
  while (true) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      // A handler that threw (out of memory) lost its connection; the loop
      // goes on for the others.
      log::LogErrorf("HTTP server: {}", e.what());
    } catch (...) {
      log::LogErrorf("HTTP server: unknown exception");
    }
  }
}

void HttpServerState::StopThreads() {
  work.reset();
  ioc.stop();
  for (auto& t : io_threads) {
    if (t.joinable()) t.join();
  }
  // The handlers still queued run to their end.
  handler_work.reset();
  check_work.reset();
  for (auto& t : handler_threads) {
    if (t.joinable()) t.join();
  }
  for (auto& t : check_threads) {
    if (t.joinable()) t.join();
  }
}

void HttpServerState::DoAccept() {
  if (!acceptor || !acceptor->is_open()) return;
  acceptor->async_accept(
      asio::make_strand(ioc),
      [this](const beast::error_code& ec, tcp::socket sock) { OnAccept(ec, std::move(sock)); });
}

void HttpServerState::OnAccept(const beast::error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
  if (ec) {
    if (!IsResourceShortage(ec)) return DoAccept();  // the client gave up first
    // Out of descriptors or memory: make room if an idle connection can go,
    // and rest before the next try instead of spinning on the listener.
    std::shared_ptr<ConnBase> victim;
    {
      std::lock_guard lock(mu);
      victim = TakeOldestIdleLocked();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_accept_warning > std::chrono::minutes(1)) {
        last_accept_warning = now;
        log::Warnf("Accepting a connection failed: {}; retrying", ec.message());
      }
    }
    Evict(std::move(victim));
    backoff->expires_after(kAcceptBackoff);
    backoff->async_wait([this](const beast::error_code& e) {
      if (!e) DoAccept();
    });
    return;
  }
  try {
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<ConnBase> conn;
    if (options.tls) {
      conn = std::make_shared<TlsConnection>(this, std::move(sock), *options.tls);
    } else {
      conn = std::make_shared<PlainConnection>(this, std::move(sock));
    }
    if (Register(conn.get())) conn->Start();
  } catch (const std::exception&) {
    // Out of memory: this connection closes; the next accept may fare better.
  }
  MaybeAccept();
}

void HttpServerState::MaybeAccept() {
  {
    std::lock_guard lock(mu);
    if (closing) return;
    if (open >= max_conns) {
      // Full: an idle connection makes room only once someone is waiting.
      accept_paused = true;
      acceptor->async_wait(tcp::acceptor::wait_read,
                           [this](const beast::error_code& ec) { OnWaitingWhileFull(ec); });
      return;
    }
  }
  DoAccept();
}

void HttpServerState::OnWaitingWhileFull(const beast::error_code& ec) {
  if (ec) return;
  std::shared_ptr<ConnBase> victim;
  {
    std::lock_guard lock(mu);
    // With every connection being answered, the newcomer waits in the
    // backlog until one closes.
    if (accept_paused && !closing) victim = TakeOldestIdleLocked();
  }
  Evict(std::move(victim));
}

std::shared_ptr<ConnBase> HttpServerState::TakeOldestIdleLocked() {
  while (!idle.empty()) {
    ConnBase* c = idle.front();
    idle.pop_front();
    c->in_idle = false;
    // Null while the connection is on its way out, which frees its slot anyway.
    if (auto sp = c->weak_from_this().lock()) return sp;
  }
  return nullptr;
}

void HttpServerState::Evict(std::shared_ptr<ConnBase> victim) {
  // Called without the lock: the last owner of a connection takes it.
  if (victim) asio::post(victim->executor(), [victim] { victim->CloseIfEvictable(); });
}

void HttpServerState::Reconsider() {
  std::shared_ptr<ConnBase> victim;
  {
    std::lock_guard lock(mu);
    if (accept_paused && !closing && open >= max_conns) victim = TakeOldestIdleLocked();
  }
  Evict(std::move(victim));
}

bool HttpServerState::Register(ConnBase* c) {
  std::lock_guard lock(mu);
  if (closing) return false;
  c->all_pos = conns.insert(conns.end(), c);
  c->registered = true;
  ++open;
  return true;
}

void HttpServerState::Unregister(ConnBase* c) {
  bool resume = false;
  {
    std::lock_guard lock(mu);
    if (!c->registered) return;
    c->registered = false;
    conns.erase(c->all_pos);
    if (c->in_idle) idle.erase(c->idle_pos);
    c->in_idle = false;

    --open;
    if (accept_paused && !closing && open < max_conns) {
      accept_paused = false;
      resume = true;
    }
    cv.notify_all();
  }
  if (resume) asio::post(accept_strand, [this] { DoAccept(); });
}

std::chrono::milliseconds HttpServerState::HeaderTimeout() {
  std::lock_guard lock(mu);
  if (open < max_conns) return options.limits.header_timeout;
  return std::min<std::chrono::milliseconds>(options.limits.header_timeout,
                                             kHeaderReadTimeoutWhenFull);
}

void HttpServerState::SetIdle(ConnBase* c, bool idle_now) {
  std::lock_guard lock(mu);
  if (!c->registered || c->in_idle == idle_now) return;
  if (idle_now) {
    c->idle_pos = idle.insert(idle.end(), c);
  } else {
    idle.erase(c->idle_pos);
  }
  c->in_idle = idle_now;
}

void HttpServerState::CloseAll() {
  asio::post(accept_strand, [this] {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (backoff) backoff->cancel();
  });
  std::vector<std::shared_ptr<ConnBase>> all;
  {
    std::lock_guard lock(mu);
    for (ConnBase* c : conns) {
      if (auto sp = c->weak_from_this().lock()) all.push_back(std::move(sp));
    }
  }
  // Without the lock: the last owner of a connection takes it.
  for (auto& sp : all) asio::post(sp->executor(), [sp] { sp->CloseUnlessAnswering(); });
}

}  // namespace detail

HttpServer::HttpServer(std::string address, Handler handler, HttpServerOptions options)
    : address_(std::move(address)),
      state_(std::make_shared<detail::HttpServerState>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
    state_->stopping = true;
    state_->cv.notify_all();
  }
  state_->CloseAll();
  state_->StopThreads();
}

size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

Status HttpServer::ListenAndServe() {
  auto* st = state_.get();
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return MakeError(kServerClosed);
  }
  ListenResult l = OpenListener(address_);
  if (!l.fd) return MakeError(l.error);
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return MakeError(kServerClosed);
    st->serving = true;
  }
  Status started = st->Start(std::move(l.fd));
  std::unique_lock lock(st->mu);
  if (started) st->cv.wait(lock, [&] { return st->closing; });
  st->serving = false;
  st->cv.notify_all();
  if (!started) return started;
  return MakeError(kServerClosed);
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto* st = state_.get();
  {
    std::lock_guard lock(st->mu);
    st->closing = true;
    st->stopping = true;
    st->cv.notify_all();
  }
  st->CloseAll();
  std::unique_lock lock(st->mu);
  bool done = st->cv.wait_until(lock, deadline, [&] { return st->open == 0 && !st->serving; });
  if (!done) return MakeError("context deadline exceeded");
  return {};
}

}  // namespace reachmeter
