/*
 * Runs three configuration functions on small inputs and compares the resulting values and the
 * log. LoadExporterConfig succeeds even for a missing or malformed file and leaves defaults where
 * it could not read a key, so its failures show only in the captured log. Unpack reads the first
 * existing of two files into Settings and does return errors, while ValidateURI is checked on
 * strings alone. The parameterized suites pair a case struct with one test body, and files go to a
 * temporary directory made for that test.
 */
#include "config/exporter_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "support/log_capture.h"
#include "support/support.h"

namespace reachmeter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// One file content and the result LoadExporterConfig must give for it. expect edits a default
// Config into the wanted one, so a case lists just the fields that differ; a null expect means
// plain defaults.
struct LoadCase {
  std::string name;
  std::optional<std::string> yaml;  // nullopt: no file
  std::function<void(Config&)> expect;  // applied to the defaults
  // Substrings that must occur in the log, where {path} stands for the file's real path.
  std::vector<std::string> logs;
};
// Shows the case by its name in test listings.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadConfig : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfig, AppliesKeysAndLogs) {
  testing::TempDir dir;
  // File only yields a path, so the missing-file case gets a name inside the fresh directory where
  // nothing was written.
  const std::string path =
      GetParam().yaml ? dir.Write("s.yaml", *GetParam().yaml) : dir.File("missing.yaml");
  LogCapture logs;
  Config got;
  // Holds for broken and missing files too: the load falls back to defaults instead of failing.
  EXPECT_TRUE(LoadExporterConfig(path, got).has_value());
  Config want;
  // Calling an empty std::function would throw std::bad_function_call, hence the check for cases
  // that pass nullptr.
  if (GetParam().expect) GetParam().expect(want);
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.MetricsPath, want.MetricsPath);
  EXPECT_EQ(got.Logging.Level, want.Logging.Level);
  EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath);
  EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize);
  EXPECT_EQ(got.Logging.MaxAge, want.Logging.MaxAge);
  // A copy, since the placeholder is replaced in place; 6 is the length of {path}, and only its
  // first occurrence is filled in.
  for (auto line : GetParam().logs) {
    if (line.find("{path}") != std::string::npos) line.replace(line.find("{path}"), 6, path);
    EXPECT_THAT(logs.Text(), HasSubstr(line));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfig,
    ::testing::Values(
        LoadCase{"MissingFile",
                 std::nullopt,
                 nullptr,
                 {"level=error msg=\"Failed to read config file: open {path}: no such file or "
                  "directory\"",
                  "level=info msg=\"Use default config\""}},
        LoadCase{"EmptyFile",
                 "",
                 nullptr,
                 {"msg=\"Loaded config file from: {path}\"", "msg=\"CommonConfig file loaded\""}},
        LoadCase{"OnlyProbeKeys",
                 "targets:\n  - name: a\n    host: 127.0.0.1\n",
                 nullptr,
                 {"Loaded config file from: {path}"}},
        LoadCase{"AllKeys",
                 "log:\n  level: info\n  log_path: /tmp/x.log\n  max_size: 5MB\n  max_age: 30m\n"
                 "address: ''\nport: 9200\nmetricsPath: /probe/metrics\nextra: 1\n",
                 [](Config& c) {
                   // Filled by position: level, path, size, age, in the order the struct declares
                   // them.
                   c.Logging = {"info", "/tmp/x.log", "5MB", 30min};
                   c.Address = "";
                   c.Port = 9200;
                   c.MetricsPath = "/probe/metrics";
                 },
                 {"CommonConfig file loaded"}},
        LoadCase{"BareIntegerAgeIsNanoseconds",
                 "log:\n  max_age: 60\n",
                 [](Config& c) { c.Logging.MaxAge = 60ns; },
                 {}},
        LoadCase{"NotYaml",
                 "port: [1\n",
                 nullptr,
                 {"level=error msg=\"Failed to parse config file: line 2, column 1: end of "
                  "sequence flow not found\"",
                  "level=info msg=\"Use default config\""}},
        LoadCase{"WrongTypeKeepsOnlyThatDefault",
                 "address: 0.0.0.0\nport: abc\n",
                 [](Config& c) { c.Address = "0.0.0.0"; },
                 {"msg=\"Failed to parse config file: line 2, column 7: port must be an integer, "
                  "not !!str \\\"abc\\\"\"",
                  "Use default config"}},
        LoadCase{"FloatPortNamesItsTag",
                 "port: 9118.0\n",
                 nullptr,
                 {"port must be an integer, not !!float \\\"9118.0\\\""}},
        LoadCase{"EveryWrongKeyIsNamed",
                 "log:\n  level: warn\n  max_age: soon\nport: [1]\n",
                 [](Config& c) { c.Logging.Level = "warn"; },
                 {"msg=\"Failed to parse config file: line 3, column 12: log.max_age: invalid "
                  "duration \\\"soon\\\"; line 4, column 7: port must be an integer, not !!seq\""}},
        LoadCase{"OnlyTheFirstDocument",
                 "port: 1\n---\nport: [broken\n",
                 [](Config& c) { c.Port = 1; },
                 {"CommonConfig file loaded"}},
        LoadCase{"LogNotAMap",
                 "log: 3\nport: 1\n",
                 [](Config& c) { c.Port = 1; },
                 {"Failed to parse config file"}}),
    [](const auto& p) { return p.param.name; });

// Shares its name with the fixture above without a clash, because the parameterized tests are
// registered as Cases/LoadConfig.
TEST(LoadConfig, SuccessLogsNoFailure) {
  testing::TempDir dir;
  LogCapture logs;
  Config c;
  LoadExporterConfig(dir.Write("s.yaml", "port: 1\n"), c);
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Use default config")));
}

// Two optional files, the wanted outcome and the Settings left afterwards. want is compared on
// failure too, so a failing case states what must stay unchanged.
struct UnpackCase {
  std::string name;
  std::optional<std::string> config_file;  // content; nullopt: no file there
  std::optional<std::string> config;
  std::string error;  // empty: success
  Settings want;
  std::string log;
};
// Shows the case by its name in test listings.
void PrintTo(const UnpackCase& c, std::ostream* os) { *os << c.name; }

class UnpackSettings : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackSettings, ReadsFirstExistingFile) {
  testing::TempDir dir;
  const auto& c = GetParam();
  std::string file = c.config_file ? dir.Write("probe.yaml", *c.config_file) : dir.File("none1");
  std::string conf = c.config ? dir.Write("settings.yaml", *c.config) : dir.File("none2");
  LogCapture logs;
  // The text keep appears in none of the files, so finding it afterwards shows that Unpack left
  // ScrapeUri alone.
  Settings s{"keep", false};
  auto st = Unpack(file, conf, s);
  if (c.error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().message;
  } else {
    ASSERT_FALSE(st.has_value());
    // A substring, because the full message can hold the temporary path.
    EXPECT_THAT(st.error().message, HasSubstr(c.error));
  }
  EXPECT_EQ(s.ScrapeUri, c.want.ScrapeUri);
  EXPECT_EQ(s.Insecure, c.want.Insecure);
  if (!c.log.empty()) {
    std::string line = c.log;
    if (line.find("{conf}") != std::string::npos) line.replace(line.find("{conf}"), 6, conf);
    EXPECT_THAT(logs.Text(), HasSubstr(line));
  }
}

// Unlike in LoadExporterConfig, a file without a document is an error here, whether it is empty or
// holds only comments. Two missing files are not: the call succeeds, logs an error naming the
// second path and leaves Settings as they were. Keys absent from the file keep their earlier
// value, as when insecure: true changes Insecure and ScrapeUri stays keep.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackSettings,
    ::testing::Values(
        UnpackCase{"ConfigFileFirst",
                   "scrape_uri: http://a/\ninsecure: true\n",
                   "scrape_uri: http://b/\n",
                   "",
                   {"http://a/", true},
                   ""},
        UnpackCase{"FallbackToConfig",
                   std::nullopt,
                   "scrape_uri: http://b/\n",
                   "",
                   {"http://b/", false},
                   ""},
        UnpackCase{"NeitherExists",
                   std::nullopt,
                   std::nullopt,
                   "",
                   {"keep", false},
                   "level=error msg=\"{conf} file not found\""},
        UnpackCase{"EmptyFileHasNoDocument",
                   "",
                   std::nullopt,
                   "probe.yaml: no YAML document",
                   {"keep", false},
                   ""},
        UnpackCase{"CommentsOnlyHaveNoDocument",
                   "# nothing\n",
                   std::nullopt,
                   "probe.yaml: no YAML document",
                   {"keep", false},
                   ""},
        UnpackCase{
            "NotYaml", "scrape_uri: [\n", std::nullopt, "line 2, column 1: ", {"keep", false}, ""},
        UnpackCase{"WrongType",
                   "insecure: maybe\n",
                   std::nullopt,
                   "line 1, column 11: insecure must be a boolean, not !!str \"maybe\"",
                   {"keep", false},
                   ""},
        UnpackCase{
            "OtherKeysIgnored", "targets: []\nport: 3\n", std::nullopt, "", {"keep", false}, ""},
        UnpackCase{"OnlyFirstDocument",
                   "insecure: true\n---\nscrape_uri: http://c/\n",
                   std::nullopt,
                   "",
                   {"keep", true},
                   ""},
        UnpackCase{"BrokenSecondDocumentUnread",
                   "insecure: true\n---\n[broken\n",
                   std::nullopt,
                   "",
                   {"keep", true},
                   ""}),
    [](const auto& p) { return p.param.name; });

TEST(UnpackSettings, DirectoryFailsToReadNotToOpen) {
  testing::TempDir dir;
  LogCapture logs;
  Settings s{"keep", false};
  // A directory opens for reading on POSIX systems and fails at the read, so the message must say
  // read and no open failure may be logged.
  auto st = Unpack(dir.path(), dir.path(), s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "read " + dir.path() + ": is a directory");
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Failed to open")));
  EXPECT_EQ(s.ScrapeUri, "keep");
}

struct URICase {
  std::string uri;
  std::string error;  // empty: accepted
};
// Shows the case by its name in test listings.
void PrintTo(const URICase& c, std::ostream* os) { *os << c.uri; }

class ValidateURITest : public ::testing::TestWithParam<URICase> {};

TEST_P(ValidateURITest, Checks) {
  auto st = ValidateURI(GetParam().uri);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().message;
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, GetParam().error);
  }
}

// No name generator here: a URI has characters that gtest names may not contain, so the cases are
// numbered and PrintTo shows the text. /metrics parses as an absolute path and is refused only for
// its empty scheme, whereas example.test/metrics fails to parse at all. The scheme is matched
// without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateURITest,
    ::testing::Values(
        URICase{"http://127.0.0.1:9118/metrics", ""}, URICase{"https://example.test", ""},
        URICase{"HTTP://EXAMPLE.TEST/", ""}, URICase{"http://[::1]:80/x?y=1", ""},
        URICase{"/metrics", "unsupported scheme: "},
        URICase{"ftp://example.test/", "unsupported scheme: ftp"},
        URICase{"", "invalid URI format: \"\": empty URI"},
        URICase{"example.test/metrics",
                "invalid URI format: \"example.test/metrics\": neither an absolute URI nor an "
                "absolute path"},
        URICase{"://x", "invalid URI format: \"://x\": missing scheme before ':'"},
        URICase{
            "http://h:port/",
            "invalid URI format: \"http://h:port/\": port \":port\" after host is not a number"},
        URICase{"http://[::1]x/",
                "invalid URI format: \"http://[::1]x/\": unexpected \"x\" after host"},
        URICase{"http://a/%zz", "invalid URI format: \"http://a/%zz\": bad percent-escape"},
        URICase{"http://a/\n", "invalid URI format: \"http://a/\n\": control character in URI"}));

}  // namespace
}  // namespace reachmeter
