/*
 * Supports tests with scratch files, loopback sockets, HTTP requests through libcurl and child
 * processes. A child's exit status can be collected from the system just once, so Wait stores it,
 * and Running, later waits and the destructor rely on that stored value. WaitForHttp joins the two
 * halves: it repeats HttpGet and, after each failed try, asks the child whether it still runs. The
 * raw socket helpers work on a descriptor from ConnectLoopback, which the caller owns and closes.
 */
#include "support/support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/read_file.h"
#include "common/text.h"
#include "support/wait.h"

extern char** environ;

namespace reachmeter::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/reachmeter-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a null byte. When
  // it fails, path_ stays empty and the destructor has nothing to remove.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = File(name);
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  WriteFile(p, content);
  return p;
}

std::string ReadFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  return text ? std::move(*text) : std::string();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string FindProgram(const std::string& name) {
  const char* env = std::getenv("PATH");
  // The first match wins, so the fixed folders count only after PATH. With PATH unset the string
  // starts with a colon, and the empty entry this gives is skipped below.
  std::istringstream dirs(std::string(env ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port at bind; getsockname then reads the choice back into
  // addr.
  addr.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string LoopbackURL(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  // libcurl may deliver a body in several pieces, hence the append. Returning any other count than
  // it passed would abort the transfer.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) headers->clear();  // a new answer (after 100-continue)
  // Called once for each header line. "Content-Type: text/plain" is stored under "content-type";
  // just the first colon splits, so a value may hold more of them. The status line and the closing
  // blank line have none and store nothing.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    const std::string_view view(line);
    (*headers)[ToLower(view.substr(0, colon))] = Trim(view.substr(colon + 1), " \t\r\n");
  }
  return size * n;
}

}  // namespace

HttpResponse HttpGet(const std::string& url, const std::vector<std::string>& headers,
                     const std::string& method, const HttpOptions& options) {
  // A static local is initialized once, and other threads arriving meanwhile wait for it, so the
  // global setup is done before any handle exists.
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  HttpResponse out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "curl_easy_init failed";
    return out;
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this libcurl would follow proxy variables such as http_proxy from the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout.count());  // a long
  // Keeps libcurl from using SIGALRM for timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.cert_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, options.cert_file.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, options.key_file.c_str());
  }
  if (!options.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, options.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, options.password.c_str());
  }
  // NOBODY also tells libcurl to expect no body. Sending HEAD as a custom method would leave it
  // waiting for the bytes that Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // An empty string makes this a POST with a zero-length body; otherwise libcurl would ask its
    // read callback for data.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  // An answer such as 404 or 500 is still CURLE_OK. A transfer that breaks off midway keeps status
  // 0, though headers and part of the body may already be filled in.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  } else {
    out.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

int ConnectLoopback(int port, std::chrono::milliseconds read_timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us. A timeout of zero means no limit to the socket, so reads
  // would block until data or the end comes.
  tv.tv_sec = read_timeout.count() / 1000;
  tv.tv_usec = read_timeout.count() % 1000 * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a SIGPIPE that would end the test runner.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadHead(int fd) {
  std::string got;
  char c;
  // A byte at a time: nothing past the head is taken from the socket.
  while (!got.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) got += c;
  return got;
}

std::string ReadStatusLine(int fd) {
  const std::string head = ReadHead(fd);
  const auto eol = head.find("\r\n");
  return eol == std::string::npos ? std::string() : head.substr(0, eol);
}

bool WaitForHttp(const std::string& url, std::chrono::milliseconds timeout, ChildProcess* child) {
  bool exited = false;
  // Any HTTP status ends the wait, even 503. An exited child ends it too, and `exited` then turns
  // that early stop into false.
  const bool answered = WaitFor(timeout, std::chrono::milliseconds(20), [&] {
    if (HttpGet(url).status != 0) return true;
    exited = child != nullptr && !child->Running();
    return exited;
  });
  return answered && !exited;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& dir) {
  static int counter = 0;
  // Process id plus counter keeps the output files of several children in one folder apart:
  // child-4321-0.stdout, then child-4321-1.stdout.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  stdout_path_ = dir + "/child-" + tag + ".stdout";
  stderr_path_ = dir + "/child-" + tag + ".stderr";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with default signal handling whatever the test runner did.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // Blocked and ignored signals are inherited across exec, so a child could otherwise miss a
  // SIGTERM sent by the test.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path such as FindProgram returns. On
  // failure pid_ stays -1 and Started() is false.
  if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

ChildProcess::~ChildProcess() {
  // A stored status means the child was already reaped and its id may belong to another process,
  // so it must not be killed then.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void ChildProcess::Signal(int sig) const {
  // The check matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

// A zero timeout still makes one check, which may reap the child and store its status.
bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  WaitFor(timeout, std::chrono::milliseconds(10), [&] {
    int st = 0;
    // With WNOHANG waitpid returns 0 while the child runs, which keeps the polling going.
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  });
  return status_;
}

}  // namespace reachmeter::testing
