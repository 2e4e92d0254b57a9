// The real binary with --web.config.file: TLS, basic authentication, client
// certificates, extra headers, and files that stop set-up.

#include <crypt.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/service.h"
#include "support/support.h"
#include "support/test_certs.h"
#include "support/wait.h"

namespace reachmeter::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A bcrypt hash of `password`, at the lowest cost unless told, as htpasswd -B
// would write it.
std::string Bcrypt(const std::string& password, unsigned long cost = 4) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2y$", cost, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), setting, &data);
  return out != nullptr ? out : "";
}

std::string HttpsURL(int port, const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

// Trusts the test CA; optionally logs in or shows a client certificate.
HttpOptions Client(const TestCertificates& certs, const std::string& user = "",
                   const std::string& password = "") {
  HttpOptions o;
  o.ca_file = certs.ca_cert();
  o.user = user;
  o.password = password;
  return o;
}
HttpOptions ClientWithCert(const TestCertificates& certs, const std::string& cert,
                           const std::string& key) {
  HttpOptions o = Client(certs);
  o.cert_file = cert;
  o.key_file = key;
  return o;
}

class WebConfigE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.ok()) << certs_.error(); }
  // The web configuration beside the certificates, which it names by
  // relative paths.
  std::string WriteWebConfig(const std::string& text) {
    return certs_.dir().Write("web.yml", text);
  }
  TestCertificates certs_;
};

TEST_F(WebConfigE2E, TlsWithBasicAuthAnswersOnlyTheRightCredentials) {
  const std::string web = WriteWebConfig(
      "tls_server_config:\n"
      "  cert_file: server.crt\n"
      "  key_file: server.key\n"
      "  min_version: TLS12\n"
      "basic_auth_users:\n"
      "  scraper: " +
      Bcrypt("right horse") +
      "\n"
      "http_server_config:\n"
      "  headers:\n"
      "    Strict-Transport-Security: max-age=31536000\n");
  Service svc({.extra_args = {"--web.config.file=" + web}});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  EXPECT_EQ(svc.child().Stdout(), "Listening and serving reachmeter on [https://127.0.0.1:" +
                                      std::to_string(svc.port()) + "]\n");

  struct Case {
    std::string name, path, user, password;
    long status;
  };
  const std::vector<Case> cases = {
      {"no credentials", "/metrics", "", "", 401},
      {"wrong password", "/metrics", "scraper", "wrong horse", 401},
      {"unknown user", "/metrics", "nobody", "right horse", 401},
      {"empty password", "/metrics", "scraper", "", 401},
      {"health without credentials", "/healthz", "", "", 401},
      {"page without credentials", "/", "", "", 401},
      {"right credentials", "/metrics", "scraper", "right horse", 200},
      {"right credentials again", "/healthz", "scraper", "right horse", 200},
  };
  std::string refusal;
  for (const auto& c : cases) {
    auto r = HttpGet(HttpsURL(svc.port(), c.path), {}, "GET", Client(certs_, c.user, c.password));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    EXPECT_EQ(r.Header("strict-transport-security"), "max-age=31536000") << c.name;
    if (c.status != 401) continue;
    EXPECT_EQ(r.Header("www-authenticate"), "Basic") << c.name;
    // Every refusal reads the same, whichever part was wrong.
    if (refusal.empty()) refusal = r.body;
    EXPECT_EQ(r.body, refusal) << c.name;
  }

  // Plain HTTP is refused with a word of explanation; nothing is served.
  auto plain = HttpGet(svc.URL("/metrics"));
  EXPECT_EQ(plain.status, 400);
  EXPECT_THAT(plain.body, HasSubstr("speaks HTTPS only"));
  EXPECT_THAT(plain.body, Not(HasSubstr("# TYPE")));

  svc.child().Signal(SIGTERM);
  EXPECT_EQ(svc.child().Wait(10s), std::optional<int>(0));
}

TEST_F(WebConfigE2E, RequiredClientCertificateIsVerified) {
  const std::string web = WriteWebConfig(
      "tls_server_config:\n"
      "  cert_file: server.crt\n"
      "  key_file: server.key\n"
      "  client_ca_file: ca.crt\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  min_version: TLS13\n");
  Service svc({.extra_args = {"--web.config.file=" + web}});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const std::string url = HttpsURL(svc.port(), "/healthz");
  EXPECT_EQ(HttpGet(url, {}, "GET", Client(certs_)).status, 0);
  // The server's own certificate is signed by the CA but is no client certificate.
  EXPECT_EQ(
      HttpGet(url, {}, "GET", ClientWithCert(certs_, certs_.server_cert(), certs_.server_key()))
          .status,
      0);
  EXPECT_EQ(
      HttpGet(url, {}, "GET", ClientWithCert(certs_, certs_.client_cert(), certs_.client_key()))
          .status,
      200);
  EXPECT_TRUE(svc.child().Running());
}

TEST_F(WebConfigE2E, BasicAuthTakesThePasswordWhole) {
  const std::string web = WriteWebConfig("basic_auth_users:\n  prom: " + Bcrypt("secret") + "\n");
  Service svc({.extra_args = {"--web.config.file=" + web}});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  struct Case {
    std::string name;
    std::string encoded;  // base64 of the user, ":" and the password
    long status;
  };
  for (const Case& c :
       {Case{"right", "cHJvbTpzZWNyZXQ=", 200},                   // prom:secret
        Case{"NUL then more", "cHJvbTpzZWNyZXQAanVuaw==", 401},   // prom:secret\0junk
        Case{"trailing NUL", "cHJvbTpzZWNyZXQA", 401},            // prom:secret\0
        Case{"NUL in the user", "cHJvbQB4OnNlY3JldA==", 401}}) {  // prom\0x:secret
    EXPECT_EQ(HttpGet(svc.URL("/metrics"), {"Authorization: Basic " + c.encoded}).status, c.status)
        << c.name;
  }
}

// Wrong passwords, each a bcrypt check, run on threads of their own behind a
// short queue: beyond it they are refused at once (429), and remembered
// logins are answered meanwhile.
TEST_F(WebConfigE2E, AFloodOfWrongPasswordsHoldsUpNoRememberedLogin) {
  // A cost that makes each check take a while.
  const std::string web =
      WriteWebConfig("basic_auth_users:\n  prom: " + Bcrypt("secret", 12) + "\n");
  Service svc({.extra_args = {"--web.config.file=" + web}});
  ASSERT_TRUE(svc.WaitReady()) << svc.child().Stderr();
  const std::string good = "Authorization: Basic cHJvbTpzZWNyZXQ=";  // prom:secret
  const std::string bad = "Authorization: Basic cHJvbTp3cm9uZw==";   // prom:wrong
  ASSERT_EQ(HttpGet(svc.URL("/metrics"), {good}).status, 200);  // remembered from now on

  std::atomic<bool> stop{false};
  std::atomic<int> busy{0}, unexpected{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 16; ++i) {
    flood.emplace_back([&] {
      while (!stop) {
        const long status = HttpGet(svc.URL("/healthz"), {bad}).status;
        if (status == 429) {
          ++busy;
        } else if (status != 401) {
          ++unexpected;
        }
      }
    });
  }
  EXPECT_TRUE(WaitFor(10s, 10ms, [&] { return busy > 0; }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(HttpGet(svc.URL("/metrics"), {good}).status, 200);
  EXPECT_EQ(HttpGet(svc.URL("/healthz")).status, 401);  // no credentials: no check to wait for
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(unexpected, 0);
}

struct BadFileCase {
  std::string name;
  std::optional<std::string> content;  // nullopt: no file at all
  std::string message;
};
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

// A working file on its own: basic authentication over plain HTTP.
constexpr const char kAuthOnly[] =
    "basic_auth_users:\n  prom: $2y$10$mDwo.lAisC94iLAQE9aQAei8lnhXDHYGWqMBDGH0gDFb.dNi4Cdi.\n";

class BadWebConfig : public WebConfigE2E, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadWebConfig, StopsSetUpWithStatusOne) {
  const std::string path =
      GetParam().content ? WriteWebConfig(*GetParam().content) : certs_.dir().File("missing.yml");
  Service svc({.extra_args = {"--web.config.file=" + path}});
  auto code = svc.child().Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(svc.child().Stderr(), HasSubstr(GetParam().message));
  EXPECT_THAT(svc.child().Stdout(), Not(HasSubstr("Listening")));
  // A password written in clear is never repeated.
  EXPECT_THAT(svc.Logs(), Not(HasSubstr("hunter2")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadWebConfig,
    ::testing::Values(BadFileCase{"Missing", std::nullopt, "reading web config file "},
                      BadFileCase{"Empty", "", "must hold a map"},
                      // Files that yaml-cpp reads as empty, settings and all.
                      BadFileCase{"CommaInFront", std::string(",") + kAuthOnly, "must hold a map"},
                      BadFileCase{"ByteOrderMarkAndComma", std::string("\xEF\xBB\xBF,") + kAuthOnly,
                                  "must hold a map"},
                      BadFileCase{"EmptyDocumentInFront", std::string("---\n---\n") + kAuthOnly,
                                  "must hold a map"},
                      BadFileCase{"NotYaml", "tls_server_config: [a\n", "parsing web config file "},
                      BadFileCase{"UnknownKey",
                                  "tls_server_config:\n  cert_file: server.crt\n  key_file: "
                                  "server.key\n  cipher_suites: [x]\n",
                                  "tls_server_config.cipher_suites is not supported"},
                      BadFileCase{"ClearPassword", "basic_auth_users:\n  scraper: hunter2\n",
                                  "the password of user \"scraper\" is not a bcrypt hash"},
                      BadFileCase{
                          "KeyFileMissing",
                          "tls_server_config:\n  cert_file: server.crt\n  key_file: nothing.key\n",
                          "loading key_file "}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace reachmeter::testing
