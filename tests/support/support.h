#pragma once

// Shared helpers for tests that run programs or talk HTTP. The service
// itself runs through Service (support/service.h).
//
//   TempDir dir;                        // removed with everything in it
//   auto cfg = dir.Write("s.yaml", "port: 9\n");
//   int port = FreeLoopbackPort();      // a port nothing listens on right now
//   ChildProcess p({FindProgram("promtool"), "check", "config", cfg}, dir.path());
//   std::optional<int> code = p.Wait(std::chrono::seconds(5));   // exit status
//   p.Stdout(), p.Stderr()              // what the child wrote so far
//   ASSERT_TRUE(WaitForHttp(LoopbackURL(port, "/healthz"), std::chrono::seconds(10), &p));
//   HttpResponse r = HttpGet(LoopbackURL(port, "/metrics"), {"Accept-Encoding: gzip"});
//
// Everything here talks to loopback only; HTTP requests never use a proxy.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reachmeter::testing {

// A fresh directory under $TMPDIR (or /tmp), removed recursively on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` (creating parent folders) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content with `content` (the folder must exist).
void WriteFile(const std::string& path, const std::string& content);
// Whether this build runs under AddressSanitizer or ThreadSanitizer. Their
// runtimes need descriptors and vast address space of their own, so tests
// that take all descriptors or cap the address space run in plain builds only.
inline constexpr bool kUnderSanitizer =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

bool FileExists(const std::string& path);

// The full path of an executable from PATH (then the sbin and bin folders,
// where `ip` lives), or empty when there is none.
std::string FindProgram(const std::string& name);

// A TCP port on 127.0.0.1 that was free when asked (bound to port 0, then released).
int FreeLoopbackPort();

// "http://127.0.0.1:PORT" + path.
std::string LoopbackURL(int port, const std::string& path);

struct HttpResponse {
  long status = 0;                             // 0 when the request failed
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;                            // as received, never decoded
  std::string error;                           // libcurl's text when status is 0

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// What else a request may carry.
struct HttpOptions {
  // https:// URLs: the CA that signed the server's certificate (the address
  // in the URL is checked against it), and optionally a client certificate.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // Basic authentication, when `user` is not empty.
  std::string user;
  std::string password;
  // The limit on the whole exchange.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// One request with extra header lines ("Accept: text/plain"). `method` may be
// GET, HEAD, POST, ... options.timeout (10 s) limits the whole exchange.
HttpResponse HttpGet(const std::string& url, const std::vector<std::string>& headers = {},
                     const std::string& method = "GET", const HttpOptions& options = {});

// Raw connections, for what no well-behaved client sends.
// A blocking TCP connection to 127.0.0.1:port whose reads give up after
// `read_timeout`; -1 when it cannot be made.
int ConnectLoopback(int port, std::chrono::milliseconds read_timeout = std::chrono::seconds(10));
// Sends all of `data`; false when the peer stops taking it.
bool SendAll(int fd, std::string_view data);
// What arrives up to and with the first "\r\n\r\n" (a status line and
// header), or what came before the connection ended or went silent.
std::string ReadHead(int fd);
// The first line of ReadHead, without its line end.
std::string ReadStatusLine(int fd);

class ChildProcess;

// Polls `url` until any HTTP answer comes back. Gives up at `timeout`, or at
// once when `child` is given and has exited.
bool WaitForHttp(const std::string& url, std::chrono::milliseconds timeout,
                 ChildProcess* child = nullptr);

// A child process with standard output and standard error captured to files
// in `dir`. Killed (SIGKILL) and reaped on destruction if still running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const;
  // The exit status (128 + signal number when killed by a signal), or nullopt
  // when the child is still running at `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const { return ReadFile(stdout_path_); }
  std::string Stderr() const { return ReadFile(stderr_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

}  // namespace reachmeter::testing
