/*
 * Checks the key=value lines of StructuredLogger in two ways: Format is called directly with a
 * fixed time text, and loggers are given a lambda that collects what they write. A line goes
 * straight to that lambda unless a Batch is alive; batches nest, and held lines go out as one
 * write when the outermost ends or a warning arrives.
 */
#include "log/slog.h"

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace reachmeter {
namespace {

TEST(StructuredLoggerTest, FormatsAndQuotes) {
  struct Case {
    std::string msg;
    // Quotes are added for an empty value, a space, an equals sign, a quote or a control
    // character; a backslash alone needs none. A null pointer and an empty optional error both
    // print as null.
    std::vector<SlogAttr> attrs;
    std::string want_tail;  // after "time=T level=INFO "
  } cases[] = {
      {"Starting network monitors...", {}, "msg=\"Starting network monitors...\""},
      {"resolve", {{"host", "example.test"}, {"ip", "127.0.0.1"}},
       "msg=resolve host=example.test ip=127.0.0.1"},
      {"m",
       {{"error", nullptr}, {"err2", std::optional<Error>{}}, {"err3", Error("lookup failed")}},
       "msg=m error=null err2=null err3=\"lookup failed\""},
      {"m", {{"n", 5}, {"big", int64_t{-7}}, {"ok", true}, {"loss", 0.25}},
       "msg=m n=5 big=-7 ok=true loss=0.25"},
      {"m",
       {{"empty", ""}, {"eq", "a=b"}, {"quote", "a\"b"}, {"ctl", "a\x01\n"}, {"slash", "a\\b"}},
       "msg=m empty=\"\" eq=\"a=b\" quote=\"a\\\"b\" ctl=\"a\\x01\\n\" slash=a\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StructuredLogger::Format("T", SlogLevel::kInfo, c.msg, c.attrs),
              "time=T level=INFO " + c.want_tail + "\n");
  }
  EXPECT_EQ(StructuredLogger::Format("T", SlogLevel::kWarn, "w", {}), "time=T level=WARN msg=w\n");
  EXPECT_EQ(StructuredLogger::Format("T", SlogLevel::kError, "e", {}),
            "time=T level=ERROR msg=e\n");
}

TEST(StructuredLoggerTest, DropsDebugAndStampsLocalTime) {
  std::vector<std::string> lines;
  StructuredLogger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.Debug("hidden");
  logger.Info("shown", {{"target", "t1"}});
  logger.Warn("warned");
  logger.Error("failed", {{"error", "x y"}});
  // Four calls but three lines: debug is below the default level.
  ASSERT_EQ(lines.size(), 3u);
  // Three digits of milliseconds, then Z or an offset, so the check does not depend on the
  // machine's time zone.
  const std::regex time_re(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, time_re)) << line;
  EXPECT_NE(lines[0].find(" level=INFO msg=shown target=t1\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" level=WARN msg=warned\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" level=ERROR msg=failed error=\"x y\"\n"), std::string::npos)
      << lines[2];

  std::vector<std::string> debug_lines;
  StructuredLogger verbose([&](std::string_view line) { debug_lines.emplace_back(line); },
                           SlogLevel::kDebug);
  verbose.Debug("seen");
  ASSERT_EQ(debug_lines.size(), 1u);
  EXPECT_NE(debug_lines[0].find(" level=DEBUG msg=seen\n"), std::string::npos);
}

TEST(StructuredLoggerTest, BatchesHoldLinesUntilTheLastEndsOrAWarningComes) {
  std::vector<std::string> writes;
  StructuredLogger logger([&](std::string_view lines) { writes.emplace_back(lines); },
                          SlogLevel::kDebug);
  auto messages = [&] {
    std::string all;
    for (const auto& w : writes) all += w;
    std::string out;
    // The 5 is the length of the searched text, space included; the value runs to the next space
    // or line end, so a line with msg=a adds a and a comma.
    for (size_t at = all.find(" msg="); at != std::string::npos; at = all.find(" msg=", at + 1)) {
      out += all.substr(at + 5, all.find_first_of(" \n", at + 5) - at - 5) + ",";
    }
    return out;
  };
  {
    StructuredLogger::Batch outer(logger);
    logger.Debug("a");
    {
      StructuredLogger::Batch inner(logger);
      logger.Info("b");
    }
    EXPECT_TRUE(writes.empty());  // the outer batch still holds them
    logger.Warn("c");             // written at once, after what was held
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(messages(), "a,b,c,");
    logger.Debug("d");
    logger.Debug("e");
    // The warning wrote out what was held but did not end the batch, so d and e wait again and
    // leave together when outer ends.
    EXPECT_EQ(writes.size(), 1u);
  }
  EXPECT_EQ(writes.size(), 2u);
  logger.Debug("f");  // no batch: one write per line
  EXPECT_EQ(writes.size(), 3u);
  EXPECT_EQ(messages(), "a,b,c,d,e,f,");
}

}  // namespace
}  // namespace reachmeter
