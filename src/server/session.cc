#include "server/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "common/would_block.h"
#include "log/logger.h"

namespace reachmeter::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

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
    "Connection: close\r\n\r\nThis server speaks HTTPS only; the request came as plain HTTP.\n";
// What a connection reads while it waits for a request.
constexpr size_t kIdleReadSize = 1024;
// An idle connection keeps at most this much buffer.
constexpr size_t kIdleBufferCapacity = 16 * 1024;

bool HasContinueExpectation(const http::request_header<>& req) {
  auto it = req.find(http::field::expect);
  return req.version() >= 11 && it != req.end() && beast::iequals(it->value(), "100-continue");
}

template <class Stream>
class Connection final : public RegisteredConnection {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... Args>
  Connection(SessionShared* shared, tcp::socket sock, Args&... args)
      : RegisteredConnection(sock.get_executor()),
        shared_(shared),
        stream_(std::move(sock), args...),
        timer_(ex_) {}
  ~Connection() override { shared_->registry.Unregister(this); }

  void Start() {
    asio::dispatch(ex_, [self = Self()] { self->Begin(); });
  }

  void CloseUnlessAnswering() override {
    if (phase_ != Phase::kAnswering) Close();
  }

  void CloseIfEvictable() override {
    if (phase_ == Phase::kIdle || phase_ == Phase::kReading) {
      Close();
    } else {
      shared_->registry.MakeRoom();
    }
  }

 private:
  enum class Phase { kIdle, kReading, kAnswering, kLingering, kClosed };

  std::shared_ptr<Connection> Self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }
  const HttpLimits& Limits() const { return shared_->options.limits; }
  std::chrono::milliseconds HeaderTimeout() const {
    if (!shared_->registry.Full()) return Limits().header_timeout;
    return std::min<std::chrono::milliseconds>(Limits().header_timeout,
                                               kHeaderReadTimeoutWhenFull);
  }

  void SetPhase(Phase p) {
    // A connection that waits for a request, or for the rest of one, may
    // make room for another.
    shared_->registry.SetIdle(this, p == Phase::kIdle || p == Phase::kReading);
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
    if (shared_->registry.closing()) return Close();
    if constexpr (kTls) {
      // A plain HTTP request gets a word of explanation instead of a
      // handshake failure.
      SetPhase(Phase::kIdle);
      ArmTimer(HeaderTimeout());
      Socket().async_wait(tcp::socket::wait_read, [self = Self()](const beast::error_code& ec) {
        self->OnFirstTlsByte(ec);
      });
    } else {
      WaitForRequest(HeaderTimeout());
    }
  }

  void OnFirstTlsByte(const beast::error_code& ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    unsigned char first = 0;
    const ssize_t n = ::recv(Socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (WouldBlock(errno) || errno == EINTR)) {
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
                                self->WaitForRequest(self->HeaderTimeout());
                              });
    }
  }

  void WaitForRequest(std::chrono::milliseconds timeout) {
    if (shared_->registry.closing()) return Close();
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
    ArmTimer(HeaderTimeout());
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
    ArmTimer(HeaderTimeout());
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
    const auto& offload = shared_->options.offload;
    if (const auto& check = shared_->options.offload_check; check && check(req_)) {
      if (shared_->queued_checks.fetch_add(1) >= kMaxQueuedChecks) {
        --shared_->queued_checks;
        ResponseWriter w;
        w.Header().set(http::field::retry_after, "1");
        PlainError(w, "429 Too Many Requests", 429);
        return Answer(w, false);
      }
      asio::post(*shared_->check_pool, [self = Self()]() noexcept {
        --self->shared_->queued_checks;
        self->HandleAndAnswer();
      });
      return;
    }
    if (offload && offload(req_)) {
      asio::post(*shared_->handler_pool, [self = Self()]() noexcept { self->HandleAndAnswer(); });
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
      shared_->handler(w, req_);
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
    const bool keep = !refused && req_.keep_alive() && !shared_->registry.closing();
    const auto status = static_cast<http::status>(w.status());
    auto fill = [&](auto& res) {
      for (const auto& f : w.header()) res.set(f.name_string(), f.value());
      for (const auto& [name, value] : shared_->options.headers) res.set(name, value);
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

  SessionShared* shared_;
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

}  // namespace

void StartSession(SessionShared& shared, tcp::socket sock) {
  beast::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (shared.options.tls) {
    auto conn = std::make_shared<TlsConnection>(&shared, std::move(sock), *shared.options.tls);
    if (shared.registry.Register(conn.get())) conn->Start();
  } else {
    auto conn = std::make_shared<PlainConnection>(&shared, std::move(sock));
    if (shared.registry.Register(conn.get())) conn->Start();
  }
}

}  // namespace reachmeter::detail
