/*
 * Tests small helpers against the real system where they touch it: descriptor ownership, text
 * handling, waiting with deadlines, and whole-file reads. The descriptor and file tests use paths
 * such as /dev/null and the root directory, so they need a POSIX system.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/wait.h"
#include "support/wait.h"

namespace reachmeter {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// F_GETFD changes nothing and fails on a number that isn't open, which makes it a harmless probe.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhateverPathTheDescriptorTakes) {
  int raw = -1;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    // The move must empty `fd`; otherwise both destructors would close the same number at the end
    // of the block.
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  // Valid only while nothing else opens a file in between, since the kernel hands out the lowest
  // free number again.
  EXPECT_FALSE(IsOpen(raw));

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After `Release` the test owns the bare number, and `Reset` gives it back, so exactly one owner
  // closes it.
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
  // Only the characters in `chars` are cut, and only at the ends: "\r\nv " trimmed with " \t"
  // loses the space but keeps the line break.
  for (const Case& c : {Case{"  a b\t", " \t", "a b"}, Case{"\t\t", " \t", ""}, Case{"", " \t", ""},
                        Case{"x", " \t", "x"}, Case{" v\r\n", " \t\r\n", "v"},
                        Case{"\r\nv ", " \t", "\r\nv"}}) {
    EXPECT_EQ(Trim(c.in, c.chars), c.trimmed) << '"' << c.in << '"';
  }
  EXPECT_EQ(Trim(" \tx\t "), "x");
  // Folding covers ASCII only: the bytes C3 84 are a capital A umlaut in UTF-8 and must pass
  // through unchanged.
  EXPECT_EQ(ToLower("Text/HTML; Q=0.5 \xC3\x84"), "text/html; q=0.5 \xC3\x84");
  EXPECT_TRUE(EqualFold("X-Frame-Options", "x-frame-OPTIONS"));
  EXPECT_FALSE(EqualFold("Basic", "Basic "));
  EXPECT_FALSE(EqualFold("\xC3\x84", "\xC3\xA4"));
}

TEST(TextTest, QuoteEscapedNamesTheUsualControls) {
  struct Case {
    std::string_view in;
    // True selects short names such as \a; false writes the same byte as \x07. \n, \r and \t keep
    // their short names even when this is false.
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

TEST(TextTest, HostNames) {
  const std::string label63(63, 'a');
  // Each round adds 64 bytes, so the loop stops at 256. The extra "a" below makes 257, past the
  // 253 characters a DNS name may have, though every label is legal.
  std::string long_name;
  while (long_name.size() < 250) long_name += label63 + ".";
  const std::vector<std::string> names = {"a", "target.lab", "target.lab.", "x-1_y.Example.ORG",
                                          label63 + ".lab"};
  for (const std::string& name : names) EXPECT_TRUE(IsHostName(name)) << name;
  // `label63 + "a.lab"` starts with a label of 64 characters, one over the limit, while a single
  // trailing dot is accepted above.
  const std::vector<std::string> not_names = {
      "", ".", "a..b", ".a", "a/b", "*.lab", "a b", "\xC3\xA4.lab", "a.lab..", label63 + "a.lab",
      long_name + "a"};
  for (const std::string& name : not_names) {
    EXPECT_FALSE(IsHostName(name)) << name;
  }
}

TEST(TextTest, PercentDecodeTakesPlusForSpaceOnlyInAQuery) {
  struct Case {
    std::string_view in;
    bool plus_as_space;
    std::optional<std::string> want;
  };
  // The last case gives its length explicitly because the decoded text begins with a NUL, which
  // would otherwise end the string.
  for (const Case& c : {Case{"a%2Fb+c", true, "a/b c"}, Case{"a%2fb+c", false, "a/b+c"},
                        Case{"%41%", false, std::nullopt}, Case{"%4", true, std::nullopt},
                        Case{"%G1", false, std::nullopt}, Case{"", true, ""},
                        Case{"%00%fF", false, std::string("\0\xff", 2)}}) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_as_space), c.want) << c.in;
  }
}

TEST(WaitTest, StopsWhenDoneOrAtTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(WaitFor(10s, 1ms, [&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  calls = 0;
  // The condition can't become true, so only the deadline ends the wait.
  EXPECT_FALSE(WaitFor(0s, 1ms, [&] { return ++calls < 0; }));
  EXPECT_EQ(calls, 1);  // checked once even with no time at all

  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(PollTimeoutMs(now - 1s), 0);
  // An hour is 3,600,000 ms; the second of slack covers the time that passes between the two clock
  // readings.
  EXPECT_GE(PollTimeoutMs(now + 1h), 3'599'000);
  // A hundred years is about 3.2e12 ms, far beyond an int, so the result must be capped rather
  // than wrap to a negative timeout.
  EXPECT_EQ(PollTimeoutMs(now + std::chrono::years(100)), INT_MAX);
}

TEST(ReadWholeFileTest, KeepsTheErrnoOfWhatFailed) {
  auto missing = ReadWholeFile("/nonexistent/reachmeter");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, FileError::Step::kOpen);
  EXPECT_EQ(missing.error().err, ENOENT);
  // Opening a directory read-only succeeds and the read then fails, which exercises the second
  // step.
  auto dir = ReadWholeFile("/");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().step, FileError::Step::kRead);
  EXPECT_EQ(dir.error().err, EISDIR);
}

}  // namespace
}  // namespace reachmeter
