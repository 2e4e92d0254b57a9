/*
 * Checks the exact text of log lines: the time stamp, the level name and the whole line that
 * FileFormat builds from an Entry. The stamp is in local time, so the fixture sets TZ within a
 * test and puts the old value back afterwards. The expected line is level, time, two spaces,
 * caller and colon, then each field after one space, then two spaces and the message; the fixed
 * spaces stay when caller or fields are absent.
 */
#include "log/line_format.h"
#include "log/log_text.h"

#include <cstdlib>
#include <ctime>
#include <source_location>
#include <string>

#include <gtest/gtest.h>

namespace reachmeter::log {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// 2024-05-06T07:08:09Z
constexpr TimePoint kBase{std::chrono::seconds(1'714'979'289)};

// Runs with a fixed zone (a POSIX zone text needs no zone database).
class LineFormatTest : public ::testing::Test {
 protected:
  // setenv alone may not change the zone in use; tzset makes the C library read TZ again.
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void SetUp() override {
    // The text is copied because the pointer from getenv may go stale once SetZone changes TZ. The
    // flag tells an unset TZ from an empty one.
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_) ::setenv("TZ", old_tz_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// Trailing zeros of the fraction go, and the point too when nothing is left: 120ns gives
// .00000012. One nanosecond before the epoch must round down to the previous second, not toward
// zero.
TEST_F(LineFormatTest, Rfc3339WithTrimmedFraction) {
  struct Case {
    // POSIX counts hours west of Greenwich as positive, so CST-8 prints as +08:00 and NST+3:30 as
    // -03:30.
    const char* tz;
    TimePoint t;
    const char* want;
  } cases[] = {
      {"UTC0", kBase, "2024-05-06T07:08:09Z"},
      {"UTC0", kBase + 500ms, "2024-05-06T07:08:09.5Z"},
      {"UTC0", kBase + 123456789ns, "2024-05-06T07:08:09.123456789Z"},
      {"UTC0", kBase + 120ns, "2024-05-06T07:08:09.00000012Z"},
      {"CST-8", kBase - 8h + 500ms, "2024-05-06T07:08:09.5+08:00"},
      {"NST+3:30", kBase + 3h + 30min + 10ms, "2024-05-06T07:08:09.01-03:30"},
      {"UTC0", TimePoint(-1ns), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(LocalRfc3339(c.t, TimeFraction::kTrimmedNanos), c.want) << c.tz;
  }
}

TEST_F(LineFormatTest, Lines) {
  SetZone("CST-8");
  const auto loc = std::source_location::current();
  const std::string caller = fmt::format("[{}:{}]", loc.file_name(), loc.line());
  const std::string time = "2024-05-06T07:08:09.5+08:00";

  struct Case {
    const char* name;
    Level level;
    // A line break inside the message is written as a backslash and n, so one entry cannot pass
    // for two; only a line end at the very end stays, before the one FileFormat adds.
    std::string message;
    // An ErrorValue field is left out of the line; the others keep their order.
    std::vector<Field> fields;
    bool with_caller;
    std::string want;
  } cases[] = {
      {"no fields",
       Level::kInfo,
       "Use default config",
       {},
       true,
       "[INFO] " + time + "  " + caller + ":  Use default config\n"},
      {"no caller", Level::kWarning, "w", {}, false, "[WARNING] " + time + "  :  w\n"},
      {"text fields, error left out",
       Level::kError,
       "Health check failed",
       {{"method", std::string("GET")},
        {"error", ErrorValue{"boom"}},
        {"path", std::string("/healthz")}},
       true,
       "[ERROR] " + time + "  " + caller + ": method=GET path=/healthz  Health check failed\n"},
      {"bool, integer and time fields",
       Level::kDebug,
       "m",
       {{"ok", false}, {"n", int64_t{-42}}, {"at", kBase - 8h}},
       true,
       "[DEBUG] " + time + "  " + caller + ": ok=false n=-42 at=2024-05-06T07:08:09+08:00  m\n"},
      {"placeholders in the message stay",
       Level::kInfo,
       "%time% %levelname% [%filename%:%lineno%] %extends% %message%",
       {},
       false,
       "[INFO] " + time + "  :  %time% %levelname% [%filename%:%lineno%] %extends% %message%\n"},
      {"placeholders in a field value stay",
       Level::kInfo,
       "m",
       {{"path", std::string("/%extends%")}, {"next", std::string("x")}},
       false,
       "[INFO] " + time + "  : path=/%extends% next=x  m\n"},
      {"control characters are escaped, a trailing line end stays",
       Level::kError,
       "Unknown check type, target: x\n[ERROR] forged\r\t\x1b[31m\x7f\n",
       {{"path", std::string("/a\nb")}},
       false,
       "[ERROR] " + time +
           "  : path=/a\\nb  Unknown check type, target: x\\n[ERROR] "
           "forged\\r\\t\\x1b[31m\\x7f\n\n"},
      {"unknown level", static_cast<Level>(99), "m", {}, false, "[UNKNOWN] " + time + "  :  m\n"},
  };
  for (const auto& c : cases) {
    Entry e;
    e.level = c.level;
    // In the +08:00 zone this reads 07:08:09.5, the stamp expected above.
    e.time = kBase - 8h + 500ms;
    e.message = c.message;
    e.fields = c.fields;
    if (c.with_caller) e.caller = loc;
    EXPECT_EQ(FileFormat(e), c.want) << c.name;
  }
}

TEST(LevelNameTest, Names) {
  EXPECT_EQ(LevelName(Level::kPanic), "PANIC");
  EXPECT_EQ(LevelName(Level::kFatal), "FATAL");
  EXPECT_EQ(LevelName(Level::kError), "ERROR");
  EXPECT_EQ(LevelName(Level::kWarning), "WARNING");
  EXPECT_EQ(LevelName(Level::kInfo), "INFO");
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kTrace), "TRACE");
}

}  // namespace
}  // namespace reachmeter::log
