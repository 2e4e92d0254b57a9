#include "config/yaml_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/exporter_config.h"
#include "config/network_config.h"
#include "support/support.h"

namespace reachmeter {
namespace {

TEST(YamlRead, NamesTheTagAValueResolvesTo) {
  struct Case {
    const char* yaml;
    const char* tag;
  } cases[] = {
      {"v: 9118", "!!int"},        {"v: -7", "!!int"},
      {"v: 0x1F", "!!int"},        {"v: 0o17", "!!int"},
      {"v: 1_000", "!!int"},       {"v: 9118.0", "!!float"},
      {"v: 1e3", "!!float"},       {"v: .5", "!!float"},
      {"v: -.inf", "!!float"},     {"v: .NaN", "!!float"},
      {"v: true", "!!bool"},       {"v: off", "!!bool"},
      {"v: ~", "!!null"},          {"v:", "!!null"},
      {"v: '9118'", "!!str"},      {"v: \"true\"", "!!str"},
      {"v: 5s", "!!str"},          {"v: 1.2.3", "!!str"},
      {"v: 0x", "!!str"},          {"v: !!str 5", "!!str"},
      {"v: [1]", "!!seq"},         {"v: {a: 1}", "!!map"},
      {"v: !custom x", "!custom"},
  };
  for (const auto& c : cases) {
    auto doc = yaml_read::FirstDocument(c.yaml);
    ASSERT_TRUE(doc.has_value() && doc->has_value()) << c.yaml;
    EXPECT_EQ(yaml_read::Tag((**doc)["v"]), c.tag) << c.yaml;
  }
}

TEST(YamlRead, IntegersCoverTheWhole64BitRange) {
  struct Case {
    const char* yaml;
    std::optional<int64_t> value;
  } cases[] = {
      {"v: 9223372036854775807", INT64_MAX},     {"v: -9223372036854775808", INT64_MIN},
      {"v: 0x7fffffffffffffff", INT64_MAX},      {"v: 9223372036854775808", std::nullopt},
      {"v: -9223372036854775809", std::nullopt}, {"v: 99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = yaml_read::FirstDocument(c.yaml);
    ASSERT_TRUE(doc.has_value() && doc->has_value()) << c.yaml;
    auto v = yaml_read::Int64((**doc)["v"], "v");
    if (c.value) {
      ASSERT_TRUE(v.has_value()) << c.yaml << ": " << v.error().message;
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v.has_value()) << c.yaml;
      EXPECT_THAT(v.error().message, ::testing::HasSubstr("is out of the 64-bit integer range"));
    }
  }
}

// These 29 bytes made yaml-cpp's multi-document reader spin, taking a core and
// more than a gigabyte within seconds. Both readers must refuse or read them
// at once. They run in a child with a memory cap and an alarm, so that a
// regression fails this test rather than the machine.
TEST(YamlRead, SpinningInputIsReadCheaply) {
  const std::string bytes = R"( ,"/"""!"""""""""" "level|"~<)";
  ASSERT_EQ(bytes.size(), 29u);
  testing::TempDir dir;
  const std::string path = dir.Write("spin.yaml", bytes);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers reserve terabytes of address space; without them, cap it.
    const rlimit cap{512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_AS, &cap);
#endif
    ::alarm(60);
    Settings settings;
    Config config;
    (void)Unpack(path, path, settings);
    (void)LoadExporterConfig(path, config);
    (void)DecodeNetworkConfig(bytes);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the readers did not come back: status " << status;
}

}  // namespace
}  // namespace reachmeter
