/*
 * Tests the parsing and loading of the web config: TLS files, basic-auth users and extra response
 * headers. Most cases pass YAML text straight to ParseWebConfig along with the directory that
 * relative paths resolve against; LoadWebConfig is tested on real files in a temporary directory,
 * for its error wording and for taking that directory from the file's own path. Refusals are
 * table-driven: each row pairs a text with a fragment its error must contain. Results are asserted
 * to hold a value, or to hold none, before either side is read.
 */
#include "config/web_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace reachmeter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A well-formed 60-character bcrypt string, which the tests also cut or alter to get malformed
// ones.
constexpr const char kHash[] = "$2y$10$mDwo.lAisC94iLAQE9aQAei8lnhXDHYGWqMBDGH0gDFb.dNi4Cdi.";

// The raw string is split so that kHash can be spliced in between YAML quotes. The relative
// tls/server.crt gains the /etc/rm prefix, while the absolute key path must come back unchanged.
TEST(WebConfig, ReadsEverySetting) {
  auto cfg = ParseWebConfig(std::string(R"(
tls_server_config:
  cert_file: tls/server.crt
  key_file: /abs/server.key
  client_ca_file: ca.crt
  client_auth_type: VerifyClientCertIfGiven
  min_version: TLS13
basic_auth_users:
  alice: ")") + kHash + R"("
http_server_config:
  http2: true
  headers:
    x-frame-options: deny
    Content-Security-Policy: "default-src 'self'"
)",
                            "/etc/rm");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  ASSERT_TRUE(cfg->tls.has_value());
  EXPECT_EQ(cfg->tls->cert_file, "/etc/rm/tls/server.crt");
  EXPECT_EQ(cfg->tls->key_file, "/abs/server.key");
  EXPECT_EQ(cfg->tls->client_ca_file, "/etc/rm/ca.crt");
  EXPECT_EQ(cfg->tls->client_auth, ClientAuth::kVerifyIfGiven);
  EXPECT_EQ(cfg->tls->min_version, TlsVersion::kTls13);
  EXPECT_EQ(cfg->basic_auth_users.at("alice"), kHash);
  using Header = std::pair<std::string, std::string>;
  // ElementsAre pins the order too: headers come back as written in the file, not sorted, and
  // x-frame-options takes its canonical case.
  EXPECT_THAT(cfg->headers,
              ::testing::ElementsAre(Header{"X-Frame-Options", "deny"},
                                     Header{"Content-Security-Policy", "default-src 'self'"}));
}

TEST(WebConfig, MapWithoutSettingsMeansPlainHttp) {
  // A key with a null value counts as unset here, unlike an empty tls_server_config, which the
  // EmptyTls case below expects to be refused.
  for (const char* text : {"{}\n", "basic_auth_users:\n"}) {
    auto cfg = ParseWebConfig(text, ".");
    ASSERT_TRUE(cfg.has_value()) << text;
    EXPECT_FALSE(cfg->tls.has_value());
    EXPECT_TRUE(cfg->basic_auth_users.empty());
  }
}

// The name becomes the test's suffix, so it must be unique and hold only letters and digits.
struct BadCase {
  std::string name;
  std::string text;
  std::string message;
};
// GoogleTest finds this by argument-dependent lookup and prints the short name for a parameter
// instead of its contents.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class WebConfigRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(WebConfigRefuses, WithAClearMessage) {
  auto cfg = ParseWebConfig(GetParam().text, ".");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().message, HasSubstr(GetParam().message));
  // hunter2 is the clear password of the ClearPassword case; an error may name the user but must
  // not echo the password.
  EXPECT_THAT(cfg.error().message, Not(HasSubstr("hunter2")));
}

// Valid by itself. It ends in a line break and indents by two spaces, so a case can append "  key:
// value" and stay inside tls_server_config.
constexpr const char kTls[] = "tls_server_config:\n  cert_file: c\n  key_file: k\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, WebConfigRefuses,
    ::testing::Values(
        BadCase{"NotYaml", "a: [b\n", "end of sequence"},
        BadCase{"NotAMap", "- a\n", "must hold a map"},
        // yaml-cpp reads each of these as empty, dropping the settings behind.
        BadCase{"Empty", "", "must hold a map"},
        BadCase{"OnlyAComment", "# nothing\n", "must hold a map"},
        BadCase{"CommaInFront", std::string(",") + kTls, "must hold a map"},
        BadCase{"ByteOrderMarkAndComma", std::string("\xEF\xBB\xBF,") + kTls, "must hold a map"},
        BadCase{"EmptyDocumentInFront", std::string("---\n---\n") + kTls, "must hold a map"},
        BadCase{"Scalar", "plain\n", "must hold a map"},
        BadCase{"UnknownTopKey", "tls_config: {}\n", "tls_config is not supported"},
        BadCase{"UnknownTlsKey", std::string(kTls) + "  client_allowed_sans: [a]\n",
                "tls_server_config.client_allowed_sans is not supported"},
        BadCase{"NoKeyFile", "tls_server_config:\n  cert_file: c\n", "key_file are required"},
        BadCase{"EmptyTls", "tls_server_config:\n", "key_file are required"},
        BadCase{"UncheckedClientCerts",
                std::string(kTls) + "  client_auth_type: RequireAnyClientCert\n",
                "without verifying them"},
        BadCase{"VerifyWithoutCA",
                std::string(kTls) + "  client_auth_type: RequireAndVerifyClientCert\n",
                "needs client_ca_file"},
        BadCase{"CAWithoutVerify", std::string(kTls) + "  client_ca_file: ca.crt\n",
                "would not be checked"},
        BadCase{"UnknownAuthType", std::string(kTls) + "  client_auth_type: Maybe\n",
                "unknown value \"Maybe\""},
        BadCase{"OldTls", std::string(kTls) + "  min_version: TLS10\n", "TLS10 is not supported"},
        BadCase{"MinAboveMax", std::string(kTls) + "  min_version: TLS13\n  max_version: TLS12\n",
                "min_version is above max_version"},
        BadCase{"ClearPassword", "basic_auth_users:\n  bob: hunter2\n",
                "the password of user \"bob\" is not a bcrypt hash"},
        BadCase{"ColonInUser", std::string("basic_auth_users:\n  \"a:b\": \"") + kHash + "\"\n",
                "without \":\""},
        BadCase{"OtherHeader", "http_server_config:\n  headers:\n    Content-Length: \"1\"\n",
                "header \"Content-Length\" cannot be configured"},
        BadCase{"HeaderWithLineBreak",
                "http_server_config:\n  headers:\n    X-Frame-Options: \"deny\\r\\nX: y\"\n",
                "control character"}),
    [](const auto& p) { return p.param.name; });

TEST(WebConfig, LoadNamesTheFileAndResolvesBesideIt) {
  testing::TempDir dir;
  auto missing = LoadWebConfig(dir.File("none.yml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "reading web config file " + dir.File("none.yml") + ": no such file or directory");

  auto folder = LoadWebConfig(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_THAT(folder.error().message, HasSubstr("is a directory"));

  // The subdirectory shows that "c" resolves against the config file's own directory, giving
  // sub/c, not against the working directory.
  auto cfg = LoadWebConfig(dir.Write("sub/web.yml", kTls));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->tls->cert_file, dir.File("sub/c"));

  auto bad = LoadWebConfig(dir.Write("bad.yml", "a: [b\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, HasSubstr("parsing web config file " + dir.File("bad.yml")));
}

TEST(WebConfig, RecognisesBcryptHashes) {
  EXPECT_TRUE(IsBcryptHash(kHash));
  std::string h = kHash;
  // Each variant breaks one rule: no hash at all, one character short at 59, a wrong prefix with
  // the length still 60, and a character outside the bcrypt alphabet at index 10.
  for (std::string bad : {std::string("hunter2"), h.substr(0, 59), "$1$" + h.substr(3),
                          h.substr(0, 10) + "!" + h.substr(11)}) {
    EXPECT_FALSE(IsBcryptHash(bad)) << bad;
  }
}

}  // namespace
}  // namespace reachmeter
