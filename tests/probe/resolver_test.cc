/*
 * Tests how a host string becomes a list of destination addresses: literals, names, odd resolver
 * answers, failures and timeouts. Several tests start a FakeDns on loopback, write its port into a
 * temporary configuration file and build a Resolver from that file before asking DestAddrsNow. The
 * server has to come first, since its port is known only after the bind. FixedResolver serves
 * where only the treatment of a resolver's answer matters. The last two tests are a pair: one runs
 * this same program inside a new network namespace, and the other does its checks only in that
 * child process.
 */
#include "probe/resolver.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/probe_runs.h"
#include "support/blocking.h"
#include "support/serial_resolver.h"

namespace reachmeter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A tiny DNS server on 127.0.0.1 (UDP, a free port): A and AAAA answers for
// the names it knows, NXDOMAIN for every other name. A silent one reads
// nothing and never answers.
class FakeDns {
 public:
  // With port 0 the kernel picks a free port and getsockname reads it back. A silent server stays
  // bound, so queries wait unread in its socket instead of being refused.
  explicit FakeDns(std::map<std::string, std::vector<std::string>> names, bool silent = false,
                   uint16_t port = 0)
      : names_(std::move(names)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;  // port() is 0
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!silent) thread_ = std::thread([this] { Serve(); });
  }
  // The write makes stop_ readable, which ends the unlimited poll in Serve. The join comes before
  // the closes, or the thread could still be using fd_ and stop_ after they are gone.
  ~FakeDns() {
    uint64_t one = 1;
    if (write(stop_, &one, sizeof one) < 0) std::perror("eventfd");
    if (thread_.joinable()) thread_.join();
    close(fd_);
    close(stop_);
  }

  uint16_t port() const { return port_; }
  int queries() const { return queries_.load(); }

 private:
  void Serve() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      unsigned char buf[1500];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // A DNS header takes 12 bytes. Shorter datagrams, and a failed read with n of -1, stop here,
      // before the cast to size_t and before Answer reads the header.
      if (n < 12) continue;
      ++queries_;
      auto reply = Answer(buf, static_cast<size_t>(n));
      if (!reply.empty()) {
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  }

  // Parses one question and builds the reply on a copy of it. An empty result means the question
  // runs past the datagram, and Serve then sends nothing.
  std::vector<unsigned char> Answer(const unsigned char* q, size_t n) {
    size_t pos = 12;
    std::string name;
    // Each label is a length byte and that many characters, and a zero byte ends the name:
    // one.reachmeter.test arrives as 3 one, 10 reachmeter, 4 test, 0. Lower-casing matches the
    // keys, as DNS names ignore case.
    while (pos < n && q[pos] != 0) {
      size_t len = q[pos];
      if (pos + 1 + len > n) return {};
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[pos + 1 + i]));
      pos += 1 + len;
    }
    // pos is at the closing zero byte; that byte, two of type and two of class make 5. A name with
    // no closing zero leaves pos at n and fails here too.
    if (pos + 5 > n) return {};
    const size_t question_end = pos + 5;
    const uint16_t qtype = static_cast<uint16_t>((q[pos + 1] << 8) | q[pos + 2]);

    std::vector<std::vector<unsigned char>> rdatas;
    auto known = names_.find(name);
    if (known != names_.end()) {
      for (const auto& addr : known->second) {
        unsigned char raw[16];
        if (qtype == 1 && inet_pton(AF_INET, addr.c_str(), raw) == 1) {
          rdatas.emplace_back(raw, raw + 4);
        } else if (qtype == 28 && inet_pton(AF_INET6, addr.c_str(), raw) == 1) {
          rdatas.emplace_back(raw, raw + 16);
        }
      }
    }
    // Keeps the query's ID, which the client matches replies by, and cuts off whatever follows the
    // question; the counts at bytes 8 to 11 are zeroed to agree.
    std::vector<unsigned char> r(q, q + question_end);
    r[2] = 0x81 | (q[2] & 0x01);                 // QR, opcode 0, RD as asked
    // A known name without an address of the asked type, such as one.reachmeter.test for AAAA,
    // gets NOERROR with no answers, not NXDOMAIN.
    r[3] = known == names_.end() ? 0x83 : 0x80;  // RA; NXDOMAIN or NOERROR
    r[4] = 0, r[5] = 1;                          // one question
    r[6] = 0, r[7] = static_cast<unsigned char>(rdatas.size());
    r[8] = r[9] = r[10] = r[11] = 0;
    for (const auto& rd : rdatas) {
      // 0xc0 0x0c is a compression pointer to offset 12, where the question's name starts. Type,
      // class 1, a TTL of 60 seconds and the data length, 4 or 16, follow.
      const unsigned char head[] = {0xc0, 0x0c, 0, static_cast<unsigned char>(qtype),    0, 1, 0, 0,
                                    0,    60,   0, static_cast<unsigned char>(rd.size())};
      r.insert(r.end(), head, head + sizeof head);
      r.insert(r.end(), rd.begin(), rd.end());
    }
    return r;
  }

  std::map<std::string, std::vector<std::string>> names_;
  int fd_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// A resolver configuration in a temporary file that names only `server`.
class TempResolvConf {
 public:
  explicit TempResolvConf(const std::string& content) {
    char tmpl[] = "/tmp/reachmeter-resolv-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    path_ = tmpl;
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before path() is handed out.
    std::ofstream(path_) << content;
  }
  ~TempResolvConf() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ConfFor(const FakeDns& dns) {
  return "nameserver 127.0.0.1:" + std::to_string(dns.port()) + "\n";
}

const std::map<std::string, std::vector<std::string>> kNames = {
    {"one.reachmeter.test", {"127.0.0.7"}},
    {"two.reachmeter.test", {"127.0.0.8", "::1"}},
};

TEST(DestAddrsTest, LiteralsYieldThemselvesWithoutAQuery) {
  FakeDns dns(kNames);
  TempResolvConf conf(ConfFor(dns));
  auto resolver = Resolver::New(testing::EngineHere(), {conf.path()});
  // ::1:2 must not be read as a host and port, a mapped IPv4 address comes out as plain IPv4, and
  // a zone is dropped.
  struct Case {
    std::string host, want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"fe80::1%eth0", "fe80::1"},
      {"::1:2", "::1:2"},
  };
  for (const auto& c : cases) {
    auto got = testing::DestAddrsNow(c.host, *resolver, std::chrono::seconds(2));
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().message;
    EXPECT_THAT(*got, ElementsAre(c.want)) << c.host;
  }
  EXPECT_EQ(dns.queries(), 0);
}

TEST(DestAddrsTest, NamesResolveThroughTheConfiguredServer) {
  FakeDns dns(kNames);
  TempResolvConf conf(ConfFor(dns));
  auto resolver = Resolver::New(testing::EngineHere(), {conf.path()});

  auto one = testing::DestAddrsNow("one.reachmeter.test", *resolver, std::chrono::seconds(5));
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_THAT(*one, ElementsAre("127.0.0.7"));

  auto two = testing::DestAddrsNow("two.reachmeter.test", *resolver, std::chrono::seconds(5));
  ASSERT_TRUE(two.has_value()) << two.error().message;
  EXPECT_THAT(*two, UnorderedElementsAre("127.0.0.8", "::1"));
  EXPECT_GT(dns.queries(), 0);
}

TEST(DestAddrsTest, UnknownNameFailsWithTheResolverError) {
  FakeDns dns(kNames);
  TempResolvConf conf(ConfFor(dns));
  auto resolver = Resolver::New(testing::EngineHere(), {conf.path()});
  for (const std::string host : {"nosuch.reachmeter.test", ""}) {
    auto got = testing::DestAddrsNow(host, *resolver, std::chrono::seconds(5));
    ASSERT_FALSE(got.has_value()) << host;
    EXPECT_THAT(got.error().message, StartsWith("resolving target: lookup")) << host;
  }
}

TEST(DestAddrsTest, SilentServerFailsWithinTheTimeout) {
  FakeDns dns({}, /*silent=*/true);
  TempResolvConf conf(ConfFor(dns));
  auto resolver = Resolver::New(testing::EngineHere(), {conf.path()});
  auto start = std::chrono::steady_clock::now();
  auto got = testing::DestAddrsNow("one.reachmeter.test", *resolver, std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "resolving target: lookup one.reachmeter.test: Timeout while contacting DNS servers");
  // c-ares on its own would wait 5 s per try; the lookup's bound must hold.
  EXPECT_LT(took, std::chrono::seconds(3));
}

// Hands back whatever it was given, as a resolver of any kind might.
class FixedResolver : public testing::SerialResolver {
 public:
  explicit FixedResolver(Result<std::vector<std::string>> answer) : answer_(std::move(answer)) {}
  Result<std::vector<std::string>> LookupIP(const std::string&, Duration) override {
    return answer_;
  }

 private:
  Result<std::vector<std::string>> answer_;
};

TEST(DestAddrsTest, KeepsOrderAndDuplicatesDropsZonesSkipsJunk) {
  FixedResolver resolver(std::vector<std::string>{"::1%lo", "bogus", "127.0.0.2", "127.0.0.1",
                                                  "127.0.0.2", "::FFFF:10.0.0.1", ""});
  auto got = testing::DestAddrsNow("h", resolver, std::chrono::seconds(1));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre("::1", "127.0.0.2", "127.0.0.1", "127.0.0.2", "10.0.0.1"));

  FixedResolver empty(std::vector<std::string>{});
  auto none = testing::DestAddrsNow("h", empty, std::chrono::seconds(1));
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());

  FixedResolver failing(MakeError("lookup h: boom"));
  auto failed = testing::DestAddrsNow("h", failing, std::chrono::seconds(1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "resolving target: lookup h: boom");
}

TEST(DestAddrsTest, UnreachableServerFails) {
  // A port that nothing listens on: the query is refused at once.
  uint16_t port;
  {
    FakeDns closed({}, /*silent=*/true);
    port = closed.port();
  }
  TempResolvConf conf("nameserver 127.0.0.1:" + std::to_string(port) + "\n");
  auto resolver = Resolver::New(testing::EngineHere(), {conf.path()});
  auto got = testing::DestAddrsNow("one.reachmeter.test", *resolver, std::chrono::seconds(3));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, StartsWith("resolving target: lookup one.reachmeter.test: "));
}

TEST(DestAddrsTest, ConcurrentLookupsOnOneResolver) {
  FakeDns dns(kNames);
  TempResolvConf conf(ConfFor(dns));
  auto resolver = Resolver::New(testing::EngineHere(), {conf.path()});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Threads start on alternating names, so both kinds of lookup can overlap; the sizes 2 and
        // 1 expose an answer that went to the wrong caller.
        bool two = (t + i) % 2 == 0;
        auto got = testing::DestAddrsNow(two ? "two.reachmeter.test" : "one.reachmeter.test", *resolver,
                             std::chrono::seconds(5));
        if (!got || got->size() != (two ? 2u : 1u)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The system configuration path: /etc/hosts and /etc/resolv.conf as c-ares
// reads them. `ip netns exec` mounts the namespace's own copies over /etc, so
// the test runs this program again inside a namespace it creates, with a name
// server on that namespace's loopback.
class NetnsLab {
 public:
  // The process ID keeps parallel runs apart. name_ is declared before dir_, so it is ready when
  // dir_ is built from it.
  NetnsLab() : name_("rmresolve" + std::to_string(getpid())), dir_("/etc/netns/" + name_) {}
  ~NetnsLab() {
    Run("ip netns del " + name_ + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The files must be in place before ip netns exec mounts them over /etc, and a new namespace
  // starts with its loopback down, so lo is brought up before a server can be used there.
  bool Create(const std::string& hosts, const std::string& resolv_conf) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return false;
    std::ofstream(dir_ + "/hosts") << hosts;
    std::ofstream(dir_ + "/resolv.conf") << resolv_conf;
    return Run("ip netns add " + name_) == 0 &&
           Run("ip netns exec " + name_ + " ip link set lo up") == 0;
  }
  // Runs `command` inside the namespace; its exit status.
  int Exec(const std::string& command) { return Run("ip netns exec " + name_ + " " + command); }

 private:
  // std::system returns a wait status, not an exit code; a shell that did not exit normally gives
  // -1, outside the range 0 to 255.
  static int Run(const std::string& command) {
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string name_;
  std::string dir_;
};

// Marks the child run: the parent test skips when it is set, which prevents a nested run, and the
// child test skips when it is not.
constexpr char kChildEnv[] = "REACHMETER_RESOLVE_NETNS_CHILD";

TEST(ResolverSystemConfigTest, HostsFileThenNameServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "already inside the namespace";
  NetnsLab lab;
  ASSERT_TRUE(
      lab.Create("127.0.0.21 filed.reachmeter.test\n"
                 "::1 filed.reachmeter.test\n"
                 "127.0.0.22 both.reachmeter.test\n",
                 "nameserver 127.0.0.1\n"));
  // Resolved here, because inside the command /proc/self/exe would name the process that opens it,
  // not this program.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(lab.Exec(std::string("env ") + kChildEnv + "=1 " + self +
                     " --gtest_filter=ResolverSystemConfigChild.*"),
            0);
}

TEST(ResolverSystemConfigChild, InsideTheNamespace) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs inside the lab namespace only";
  FakeDns dns({{"dns.reachmeter.test", {"127.0.0.23"}}, {"both.reachmeter.test", {"127.0.0.24"}}},
              /*silent=*/false, /*port=*/53);
  ASSERT_EQ(dns.port(), 53);
  auto resolver = Resolver::New(testing::EngineHere());
  auto filed = testing::DestAddrsNow("filed.reachmeter.test", *resolver, std::chrono::seconds(5));
  ASSERT_TRUE(filed.has_value()) << filed.error().message;
  EXPECT_THAT(*filed, UnorderedElementsAre("127.0.0.21", "::1"));
  auto dns_only = testing::DestAddrsNow("dns.reachmeter.test", *resolver, std::chrono::seconds(5));
  ASSERT_TRUE(dns_only.has_value()) << dns_only.error().message;
  EXPECT_THAT(*dns_only, ElementsAre("127.0.0.23"));
  // The hosts file comes first.
  auto both = testing::DestAddrsNow("both.reachmeter.test", *resolver, std::chrono::seconds(5));
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_THAT(*both, ElementsAre("127.0.0.22"));
  auto none = testing::DestAddrsNow("none.reachmeter.test", *resolver, std::chrono::seconds(5));
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace reachmeter
