/*
 * Sends log calls through the one global logger and checks which lines get out, how they look and
 * which source line they name. Init sets the output and the level; a call below that level is
 * dropped, and others reach the output as one formatted line. Capture stands in for the output,
 * while the last test uses a real rotated file. The settings are global, so a test installs its
 * own output before it logs.
 */
#include "log/logger.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/file_rotator.h"
#include "log/line_format.h"
#include "support/support.h"

namespace reachmeter::log {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects the formatted lines.
class Capture : public Output {
 public:
  // Keeps one element for each write, copied because the view need not outlive the call, and
  // reports the full size as success.
  Result<size_t> Write(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> lines;
};

class LoggerTest : public ::testing::Test {
 protected:
  // Stops one test's output and level from reaching the next. The test of Init without output also
  // needs this, as it expects the startup line form without setting it.
  void TearDown() override { InitDefaultLog(); }
};

TEST_F(LoggerTest, LevelTable) {
  struct Case {
    const char* text;
    Level level;
    const char* shown;  // lower-cased text in the warning, or null when accepted
  } cases[] = {
      {"debug", Level::kDebug, nullptr}, {"DEBUG", Level::kDebug, nullptr},
      {"info", Level::kInfo, nullptr},   {"INFO", Level::kInfo, nullptr},
      {"warn", Level::kWarning, nullptr}, {"Warn", Level::kWarning, nullptr},
      {"warning", Level::kWarning, "warning"}, {"error", Level::kWarning, "error"},
      {"", Level::kWarning, ""},          {"Verbose", Level::kWarning, "verbose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto old_output = std::make_shared<Capture>();
    // The first Init allows debug and up, so a warning wrongly sent to the old output would show
    // up there.
    Init(old_output, "debug");
    auto output = std::make_shared<Capture>();
    Init(output, c.text);
    EXPECT_EQ(Logger::Global().GetLevel(), c.level);
    EXPECT_TRUE(old_output->lines.empty());
    if (c.shown == nullptr) {
      EXPECT_TRUE(output->lines.empty());
      continue;
    }
    // A rejected level falls back to warn, and both notices are warnings, so they pass the new
    // threshold. The word warning itself is not accepted, only warn.
    ASSERT_EQ(output->lines.size(), 2u);
    EXPECT_THAT(output->lines[0], StartsWith("[WARNING] "));
    EXPECT_THAT(output->lines[0],
                EndsWith(std::string("]:  unknown log level: ") + c.shown +
                         ", use default level: warn\n"));
    EXPECT_THAT(output->lines[1], StartsWith("[WARNING] "));
    EXPECT_THAT(output->lines[1], EndsWith("]:  support level is [debug,info,warn]\n"));
  }
}

TEST_F(LoggerTest, ThresholdFiltersLines) {
  struct Case {
    const char* level;
    std::vector<std::string> written;
  } cases[] = {
      {"debug", {"e", "w", "i", "d"}},
      {"info", {"e", "w", "i"}},
      {"warn", {"e", "w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto output = std::make_shared<Capture>();
    Init(output, c.level);
    LogErrorf("e");
    Warnf("w");
    Infof("i");
    Debugf("d");
    std::vector<std::string> messages;
    // Each message is one letter followed by the line end, so the letter is at size - 2.
    for (const auto& line : output->lines) messages.push_back(line.substr(line.size() - 2, 1));
    EXPECT_EQ(messages, c.written);
  }
}

TEST_F(LoggerTest, ReportsTheLoggingCallsOwnFileAndLine) {
  auto output = std::make_shared<Capture>();
  Init(output, "debug");
  Infof("plain {}", 1);
  // Counts back one line to the call, so nothing may come between the two.
  const int plain_line = __LINE__ - 1;
  WithFields({{"method", std::string("GET")}}).Error("with fields");
  const int fields_line = __LINE__ - 1;

  ASSERT_EQ(output->lines.size(), 2u);
  EXPECT_THAT(output->lines[0],
              EndsWith(fmt::format("  [{}:{}]:  plain 1\n", __FILE__, plain_line)));
  EXPECT_THAT(output->lines[1],
              EndsWith(fmt::format("  [{}:{}]: method=GET  with fields\n", __FILE__, fields_line)));
}

TEST_F(LoggerTest, LogOutputWritesStdoutAndTheLogAtInfo) {
  auto output = std::make_shared<Capture>();
  Init(output, "info");
  ::testing::internal::CaptureStdout();
  LogOutput("Shutting down {}...", "server");
  // Standard output gets the bare text without a line end; only the log line has one.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Shutting down server...");
  ASSERT_EQ(output->lines.size(), 1u);
  EXPECT_THAT(output->lines[0], StartsWith("[INFO] "));
  // The caller is LogOutput itself.
  EXPECT_THAT(output->lines[0], HasSubstr("output_impl.h:"));
  EXPECT_THAT(output->lines[0], EndsWith("]:  Shutting down server...\n"));
}

TEST_F(LoggerTest, InitWithoutOutputKeepsOutputAndFormatter) {
  auto output = std::make_shared<Capture>();
  // Sets the output only. The later Init with null then changes the level alone, and its two
  // notices go to this output in the startup form.
  Logger::Global().SetOutput(output);
  Init(nullptr, "bogus");
  Warnf("careful");
  ASSERT_EQ(output->lines.size(), 3u);
  EXPECT_EQ(output->lines[0],
            "level=warning msg=\"unknown log level: bogus, use default level: warn\"\n");
  EXPECT_EQ(output->lines[1], "level=warning msg=\"support level is [debug,info,warn]\"\n");
  EXPECT_EQ(output->lines[2], "level=warning msg=careful\n");
}

// A value is quoted when it holds a space or a quote, with inner quotes escaped; a line end
// closing the message is dropped. Unlike in FileFormat, error fields are shown.
TEST_F(LoggerTest, StartupFormat) {
  struct Case {
    Level level;
    std::string message;
    std::vector<Field> fields;
    std::string want;
  } cases[] = {
      {Level::kInfo, "reachmeter version: 1.0.0\n", {},
       "level=info msg=\"reachmeter version: 1.0.0\"\n"},
      {Level::kError, "SetUp error: bad", {}, "level=error msg=\"SetUp error: bad\"\n"},
      {Level::kWarning, "plain", {}, "level=warning msg=plain\n"},
      {Level::kInfo,
       "x",
       {{"path", std::string("/healthz")}, {"err", ErrorValue{"no route"}}, {"ok", true},
        {"n", int64_t{3}}, {"q", std::string("a\"b")}},
       "level=info msg=x path=/healthz err=\"no route\" ok=true n=3 q=\"a\\\"b\"\n"},
  };
  for (const auto& c : cases) {
    Entry e;
    e.level = c.level;
    e.message = c.message;
    e.fields = c.fields;
    EXPECT_EQ(StartupFormat(e), c.want);
  }
}

TEST_F(LoggerTest, FileFormWritesThroughTheRotator) {
  testing::TempDir dir;
  const std::string path = dir.File("logs/reachmeter.log");
  Init(NewFileRotator(path, 10'000'000, std::chrono::hours(168)), "info");
  Infof("Use default config");
  Debugf("not written");
  const std::string text = testing::ReadFile(path);
  EXPECT_THAT(text, StartsWith("[INFO] "));
  EXPECT_THAT(text, EndsWith("]:  Use default config\n"));
  // One line end means one line: the debug call was dropped, and info was accepted without
  // notices. The text can be read while the rotator is still in use.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace reachmeter::log
