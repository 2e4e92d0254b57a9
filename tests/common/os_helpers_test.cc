#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <utility>

#include "common/fd.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/wait.h"
#include "support/wait.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhateverPathTheDescriptorTakes) {
  int raw = -1;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = kept.Release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(IsOpen(raw));
  kept.Reset(raw);
  EXPECT_EQ(kept.Close(), 0);
  EXPECT_FALSE(kept);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(kept.Close(), 0);  // nothing left to close
}

TEST(TextTest, TrimLowerAndFold) {
  struct Case {
    std::string_view in, chars, trimmed;
  };
  for (const Case& c : {Case{"  a b\t", " \t", "a b"}, Case{"\t\t", " \t", ""}, Case{"", " \t", ""},
                        Case{"x", " \t", "x"}, Case{" v\r\n", " \t\r\n", "v"},
                        Case{"\r\nv ", " \t", "\r\nv"}}) {
    EXPECT_EQ(Trim(c.in, c.chars), c.trimmed) << '"' << c.in << '"';
  }
  EXPECT_EQ(Trim(" \tx\t "), "x");
  EXPECT_EQ(ToLower("Text/HTML; Q=0.5 \xC3\x84"), "text/html; q=0.5 \xC3\x84");
  EXPECT_TRUE(EqualFold("X-Frame-Options", "x-frame-OPTIONS"));
  EXPECT_FALSE(EqualFold("Basic", "Basic "));
  EXPECT_FALSE(EqualFold("\xC3\x84", "\xC3\xA4"));
}

TEST(TextTest, QuoteEscapedNamesTheUsualControls) {
  struct Case {
    std::string_view in;
    bool named;
    std::string_view want;
  };
  for (const Case& c : {Case{"a b", false, R"("a b")"}, Case{"q\"\\", false, R"("q\"\\")"},
                        Case{"\n\r\t", false, R"("\n\r\t")"},
                        Case{"\a\b\f\v\x7f", false, R"("\x07\x08\x0c\x0b\x7f")"},
                        Case{"\a\b\f\v\x01", true, R"("\a\b\f\v\x01")"},
                        Case{"\xC3\xA4", true, "\"\xC3\xA4\""}}) {
    EXPECT_EQ(QuoteEscaped(c.in, c.named), c.want) << c.in;
  }
}

TEST(WaitTest, StopsWhenDoneOrAtTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(WaitFor(10s, 1ms, [&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_FALSE(WaitFor(0s, 1ms, [&] { return ++calls < 0; }));
  EXPECT_EQ(calls, 1);  // checked once even with no time at all

  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(PollTimeoutMs(now - 1s), 0);
  EXPECT_GE(PollTimeoutMs(now + 1h), 3'599'000);
  EXPECT_EQ(PollTimeoutMs(now + std::chrono::years(100)), INT_MAX);
}

TEST(ReadWholeFileTest, KeepsTheErrnoOfWhatFailed) {
  auto missing = ReadWholeFile("/nonexistent/reachmeter");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, FileError::Step::kOpen);
  EXPECT_EQ(missing.error().err, ENOENT);
  auto dir = ReadWholeFile("/");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().step, FileError::Step::kRead);
  EXPECT_EQ(dir.error().err, EISDIR);
}

}  // namespace
}  // namespace reachmeter
