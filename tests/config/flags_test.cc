/*
 * Feeds argument lists to ParseFlags through the Parse helper and checks the outcome kind, its
 * text and the resulting Flags. On success, flags that were not given take their defaults; after
 * an error or --version the caller's value must be as it was before. CheckFlags, tested last,
 * works on a filled Flags value: it empties a scrape URI that does not validate and warns about
 * insecure mode through the log.
 */
#include "config/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "support/log_capture.h"

namespace reachmeter {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Builds an argv with a program path in front, as main would receive it. argv holds pointers into
// args, so the insertion must come first, and args must not change until ParseFlags has returned.
ParseOutcome Parse(std::vector<std::string> args, Flags& flags) {
  args.insert(args.begin(), "/usr/local/bin/reachmeter");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return ParseFlags(static_cast<int>(argv.size()), argv.data(), flags);
}

TEST(Flags, DefaultsWithoutArguments) {
  Flags f;
  f.use_ratelimit = true;  // overwritten: flags that are not given take their defaults
  ASSERT_EQ(Parse({}, f).kind, ParseOutcome::Kind::kOk);
  EXPECT_EQ(f.scrape_uri, "");
  EXPECT_FALSE(f.insecure);
  // --config and --config.file fill separate fields that share one default.
  EXPECT_EQ(f.config, "/etc/ostrane-exporter/reachmeter.yaml");
  EXPECT_EQ(f.config_file, "/etc/ostrane-exporter/reachmeter.yaml");
  EXPECT_EQ(f.rate_limit_interval, 1s);
  EXPECT_EQ(f.rate_limit_size, 100);
  EXPECT_FALSE(f.use_ratelimit);
}

struct OkCase {
  std::string name;
  std::vector<std::string> args;
  // Checks only the flags the case is about; defaults have their own test.
  std::function<void(const Flags&)> check;
};
// Shows the case by its name in test listings.
void PrintTo(const OkCase& c, std::ostream* os) { *os << c.name; }

class FlagsOk : public ::testing::TestWithParam<OkCase> {};

TEST_P(FlagsOk, Parses) {
  Flags f;
  auto out = Parse(GetParam().args, f);
  // Stops here on a failed parse, so check never judges a Flags value that was not filled.
  ASSERT_EQ(out.kind, ParseOutcome::Kind::kOk) << out.text;
  GetParam().check(f);
}

// Values may follow an equals sign or come as the next argument, and an empty value counts as
// given in both forms. A later --no-use_ratelimit undoes an earlier --use_ratelimit.
// -9223372036854775808 is INT64_MIN, the lowest value that fits, and must not be taken for an
// overflow. A final -- with nothing after it is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagsOk,
    ::testing::Values(OkCase{"ShortForms",
                             {"-c", "a.yaml", "-s", "http://x/"},
                             [](const Flags& f) {
                               EXPECT_EQ(f.config, "a.yaml");
                               EXPECT_EQ(f.scrape_uri, "http://x/");
                             }},
                      OkCase{"EqualsAndSpace",
                             {"--config=b.yaml", "--config.file", "c.yaml"},
                             [](const Flags& f) {
                               // --config is a prefix of --config.file, so this pair also shows
                               // that the two names are not confused.
                               EXPECT_EQ(f.config, "b.yaml");
                               EXPECT_EQ(f.config_file, "c.yaml");
                             }},
                      OkCase{"EmptyConfigFile",
                             {"--config.file="},
                             [](const Flags& f) { EXPECT_EQ(f.config_file, ""); }},
                      OkCase{"EmptyValueAsNextArgument",
                             {"--config.file", ""},
                             [](const Flags& f) { EXPECT_EQ(f.config_file, ""); }},
                      OkCase{"Switches",
                             {"--use_ratelimit", "--insecure"},
                             [](const Flags& f) {
                               EXPECT_TRUE(f.use_ratelimit);
                               EXPECT_TRUE(f.insecure);
                             }},
                      OkCase{"NoSwitch",
                             {"--use_ratelimit", "--no-use_ratelimit"},
                             [](const Flags& f) { EXPECT_FALSE(f.use_ratelimit); }},
                      OkCase{"IntegerLimits",
                             {"--rate_limit_size=-9223372036854775808"},
                             [](const Flags& f) { EXPECT_EQ(f.rate_limit_size, INT64_MIN); }},
                      OkCase{"RateLimitValues",
                             {"--rate_limit_interval=500ms", "--rate_limit_size", "+7"},
                             [](const Flags& f) {
                               EXPECT_EQ(f.rate_limit_interval, 500ms);
                               // Given as +7: an explicit plus sign is accepted.
                               EXPECT_EQ(f.rate_limit_size, 7);
                             }},
                      OkCase{"LoneDashesEndFlags",
                             {"--insecure", "--"},
                             [](const Flags& f) { EXPECT_TRUE(f.insecure); }}),
    [](const auto& p) { return p.param.name; });

struct ErrCase {
  std::string name;
  std::vector<std::string> args;
  std::string reason;
};
// Shows the case by its name in test listings.
void PrintTo(const ErrCase& c, std::ostream* os) { *os << c.name; }

class FlagsErr : public ::testing::TestWithParam<ErrCase> {};

TEST_P(FlagsErr, OneErrorLine) {
  Flags f;
  // A value that is not the default, so both an overwritten field and a reset to defaults would
  // show.
  f.config = "kept";
  auto out = Parse(GetParam().args, f);
  ASSERT_EQ(out.kind, ParseOutcome::Kind::kError);
  EXPECT_TRUE(out.text.starts_with("reachmeter: error: ")) << out.text;
  // The fixed start and end frame a single line; reason needs to match only part of it.
  EXPECT_TRUE(out.text.ends_with(", try --help")) << out.text;
  EXPECT_THAT(out.text, HasSubstr(GetParam().reason));
  EXPECT_EQ(out.text.find('\n'), std::string::npos);
  EXPECT_EQ(f.config, "kept");
}

// After -- even -c is a positional argument, and positionals are refused. 9223372036854775808 is
// one more than INT64_MAX, so it gets the range message, while ten and an empty value are reported
// as not an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagsErr,
    ::testing::Values(ErrCase{"UnknownLong", {"--port", "1"}, "unknown long flag '--port'"},
                      ErrCase{"UnknownShort", {"-x"}, "unknown short flag '-x'"},
                      ErrCase{"Positional", {"file.yaml"}, "unexpected file.yaml"},
                      ErrCase{"PositionalAfterDashes", {"--", "-c"}, "unexpected -c"},
                      ErrCase{"MissingValue", {"--config"}, "config"},
                      ErrCase{"BadDuration",
                              {"--rate_limit_interval=abc"},
                              "invalid value 'abc' for flag '--rate_limit_interval'"},
                      ErrCase{"BadInteger",
                              {"--rate_limit_size=ten"},
                              "invalid value 'ten' for flag '--rate_limit_size': not an integer"},
                      ErrCase{"IntegerBeyond64Bits",
                              {"--rate_limit_size=9223372036854775808"},
                              "invalid value '9223372036854775808' for flag '--rate_limit_size': "
                              "out of the 64-bit integer range"},
                      ErrCase{"NegativeBeyond64Bits",
                              {"--rate_limit_size=-99999999999999999999"},
                              "out of the 64-bit integer range"},
                      ErrCase{"EmptyInteger",
                              {"--rate_limit_size="},
                              "invalid value '' for flag '--rate_limit_size': not an integer"},
                      ErrCase{"EmptyDuration",
                              {"--rate_limit_interval="},
                              "invalid value '' for flag '--rate_limit_interval'"}),
    [](const auto& p) { return p.param.name; });

TEST(Flags, HelpListsEveryFlag) {
  Flags f;
  auto out = Parse({"--help"}, f);
  ASSERT_EQ(out.kind, ParseOutcome::Kind::kHelp);
  // Looks for names and descriptions separately, so the column layout of the help text can change
  // freely.
  for (const char* text :
       {"Show help.", "--scrape_uri", "Scrape URI", "--insecure",
        "Ignore server certificate if using https, Default: false.", "--config",
        "Configuration file", "--config.file", "Reachmeter configuration file",
        "--rate_limit_interval", "rate limit interval", "--rate_limit_size", "rate limit size",
        "--use_ratelimit", "use rate limit", "--version", "Show application version."}) {
    EXPECT_THAT(out.text, HasSubstr(text));
  }
}

TEST(Flags, VersionLeavesTheFlagsAlone) {
  Flags f;
  f.config = "kept";
  // -c stands before --version on the command line, yet its value must not reach f.
  EXPECT_EQ(Parse({"-c", "other", "--version"}, f).kind, ParseOutcome::Kind::kVersion);
  EXPECT_EQ(f.config, "kept");
}

TEST(CheckFlags, InvalidScrapeURIIsEmptiedWithTwoWarnings) {
  LogCapture logs;
  Flags f;
  // An absolute path has no scheme, so validation refuses it and the reason in the first warning
  // ends after the colon.
  f.scrape_uri = "/metrics";
  CheckFlags(f);
  EXPECT_EQ(f.scrape_uri, "");
  EXPECT_THAT(logs.Text(), HasSubstr("level=warning msg=\"Invalid scrape uri: unsupported scheme: \""));
  EXPECT_THAT(logs.Text(), HasSubstr("level=warning msg=\"Use default scrape uri: \""));
}

TEST(CheckFlags, ValidScrapeURIAndInsecure) {
  LogCapture logs;
  Flags f;
  // The upper-case scheme is valid and must come back as given, not lower-cased.
  f.scrape_uri = "HTTPS://example.test/metrics";
  f.insecure = true;
  CheckFlags(f);
  EXPECT_EQ(f.scrape_uri, "HTTPS://example.test/metrics");
  // Compares the entire log, so one more warning, such as one about the URI, would fail the test.
  EXPECT_EQ(logs.Text(),
            "level=warning msg=\"Insecure mode enabled, this is not recommended for production "
            "use.\"\n");
}

}  // namespace
}  // namespace reachmeter
