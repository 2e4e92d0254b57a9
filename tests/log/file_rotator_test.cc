/*
 * Runs FileRotator against real files in a temporary directory and checks when it rotates, how
 * numbered files shift, and how it carries on after a failure. The fixture holds the directory,
 * the log path and a clock value, now_; a rotator gets a lambda that reads it, so a test ages a
 * file by moving now_ instead of waiting. The decision to rotate comes before a line is written,
 * from the size and age the file already has, so a file may end up larger than its limit. Higher
 * numbers hold older content.
 */
#include "log/file_rotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace reachmeter::log {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using TimePoint = std::chrono::system_clock::time_point;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Sets a file's modification time.
void SetMTime(const std::string& path, TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                              {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class FileRotatorTest : public ::testing::Test {
 protected:
  // The lambda reads now_ at each call, so later changes to now_ reach a rotator already made. It
  // holds this, so the rotator must not outlive the fixture.
  std::unique_ptr<FileRotator> Make(uint64_t max_size, Duration max_age) {
    return std::make_unique<FileRotator>(base_, max_size, max_age, [this] { return now_; });
  }
  void Write(FileRotator& r, const std::string& line) {
    auto n = r.Write(line);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    EXPECT_EQ(*n, line.size());
  }

  TempDir dir_;
  std::string base_ = dir_.File("reachmeter.log");
  // A fixed instant, unrelated to the real time that the system stamps on new files. A test that
  // depends on an existing file's age therefore sets it with SetMTime.
  TimePoint now_ = TimePoint(std::chrono::seconds(1'700'000'000));
};

// The size is compared before each write: 0, 5 and 10 are not over 10, so three lines share the
// file; the fourth write finds 11 and rotates.
TEST_F(FileRotatorTest, RotatesOnlyOnceSizeHasPassedTheLimit) {
  auto r = Make(10, 24h);
  Write(*r, "aaaaa");
  Write(*r, "bbbbb");  // exactly at the limit
  Write(*r, "c");      // still appended: equal is not over
  EXPECT_EQ(ReadFile(base_), "aaaaabbbbbc");
  EXPECT_FALSE(Exists(r->getLogPath(1)));

  Write(*r, "d");  // over the limit: rotates first, then writes
  EXPECT_EQ(ReadFile(r->getLogPath(1)), "aaaaabbbbbc");
  EXPECT_EQ(ReadFile(base_), "d");
}

TEST_F(FileRotatorTest, ExistingFileIsAppendedWithItsSizeAndAge) {
  WriteFile(base_, "12345678");
  // Makes the file half an hour older than the rotator. After the later step of 30min + 1ns the
  // file is 1h + 1ns old and the rotator is not, so only the file's own time can cause the
  // rotation.
  SetMTime(base_, now_ - 30min);
  auto r = Make(10, 1h);
  Write(*r, "xx");  // 8 + 2 = 10, at the limit
  Write(*r, "y");
  EXPECT_EQ(ReadFile(base_), "12345678xxy");

  now_ += 30min + 1ns;  // the existing file's own age now passes 1h
  Write(*r, "z");
  EXPECT_EQ(ReadFile(r->getLogPath(1)), "12345678xxy");
  EXPECT_EQ(ReadFile(base_), "z");
}

TEST_F(FileRotatorTest, OldExistingFileRotatesOnTheFirstLine) {
  WriteFile(base_, "old\n");
  SetMTime(base_, now_ - 169h);
  auto r = Make(10'000'000, 168h);
  Write(*r, "new\n");
  EXPECT_EQ(ReadFile(r->getLogPath(1)), "old\n");
  EXPECT_EQ(ReadFile(base_), "new\n");
}

TEST_F(FileRotatorTest, AgeMustStrictlyExceedTheLimit) {
  auto r = Make(1000, 1h);
  Write(*r, "a");
  // Now exactly 1h old, which is not over. Writing b here does not restart the age either: 1ns
  // later the next write rotates.
  now_ += 1h;
  Write(*r, "b");
  EXPECT_FALSE(Exists(r->getLogPath(1)));
  now_ += 1ns;
  Write(*r, "c");
  EXPECT_EQ(ReadFile(r->getLogPath(1)), "ab");
  EXPECT_EQ(ReadFile(base_), "c");
}

TEST_F(FileRotatorTest, ZeroMaxAgeKeepsOneLinePerFileAndTheLastFive) {
  auto r = Make(10'000'000, 0ns);
  for (int i = 1; i <= 8; ++i) {
    // Each line needs a later time: with now_ unchanged the age would be 0, which is not over a
    // limit of 0.
    now_ += 1ns;
    Write(*r, "line" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(ReadFile(base_), "line8\n");
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(ReadFile(r->getLogPath(i)), "line" + std::to_string(8 - i) + "\n") << i;
  }
  EXPECT_FALSE(Exists(r->getLogPath(5)));
}

TEST_F(FileRotatorTest, ShiftsNumberedFilesDeletingTheOldestAndKeepingGaps) {
  struct Case {
    const char* name;
    std::vector<int> present;                // numbered files before the rotation
    std::map<int, std::string> after;        // number -> content afterwards
  } cases[] = {
      {"all present", {1, 2, 3, 4}, {{1, "cur"}, {2, "f1"}, {3, "f2"}, {4, "f3"}}},
      {"gaps", {1, 3}, {{1, "cur"}, {2, "f1"}, {4, "f3"}}},
      {"none", {}, {{1, "cur"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.File("x.log");
    // The limit of 0 makes the first write rotate, as the 3 bytes of cur are over it. The files
    // appear after the rotator is made, so it has to find that size at the first write.
    FileRotator r(base, 0, 24h, [this] { return now_; });
    WriteFile(base, "cur");
    for (int i : c.present) WriteFile(r.getLogPath(i), "f" + std::to_string(i));
    ASSERT_TRUE(r.Write("new").has_value());
    EXPECT_EQ(ReadFile(base), "new");
    for (int i = 1; i <= 5; ++i) {
      auto it = c.after.find(i);
      if (it == c.after.end()) {
        EXPECT_FALSE(Exists(r.getLogPath(i))) << i;
      } else {
        EXPECT_EQ(ReadFile(r.getLogPath(i)), it->second) << i;
      }
    }
  }
}

TEST_F(FileRotatorTest, CreatesTheDirectoryAndFileWithOpenModes) {
  // With the mask at 0 the modes on disk are the ones asked for; a mask of 022 would turn 0666
  // into 0644. The mask belongs to the whole process, so it is put back at the end.
  const mode_t old_mask = ::umask(0);
  const std::string path = dir_.File("a/b/reachmeter.log");
  {
    FileRotator r(path, 100, 1h, [this] { return now_; });
    struct stat st {};
    ASSERT_EQ(::stat(dir_.File("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(dir_.File("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(Exists(path));  // opened by the first write only

    ASSERT_TRUE(r.Write("x").has_value());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_TRUE(r.Close().has_value());
  }
  ::umask(old_mask);
}

TEST_F(FileRotatorTest, UnopenablePathFailsEachWriteUntilItWorks) {
  // The log directory's place is taken by a file, so it cannot be created.
  WriteFile(dir_.File("logs"), "");
  const std::string path = dir_.File("logs/reachmeter.log");
  FileRotator r(path, 100, 1h, [this] { return now_; });
  EXPECT_FALSE(r.Write("lost\n").has_value());
  EXPECT_FALSE(r.Write("lost\n").has_value());

  std::filesystem::remove(dir_.File("logs"));
  std::filesystem::create_directory(dir_.File("logs"));
  ASSERT_TRUE(r.Write("kept\n").has_value());
  EXPECT_EQ(ReadFile(path), "kept\n");
}

TEST_F(FileRotatorTest, PipeWithoutReaderFailsAtOnceUntilOneComes) {
  // Opening a pipe for writing normally waits for a reader, which would hang the caller; a
  // non-blocking open fails with ENXIO instead, the error text expected below.
  ASSERT_EQ(::mkfifo(base_.c_str(), 0600), 0);
  auto r = Make(100, 1h);
  auto lost = r->Write("lost\n");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message, "open " + base_ + ": no such device or address");

  const int reader = ::open(base_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Write(*r, "kept\n");
  char buf[16] = {};
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(reader, buf, sizeof buf))), "kept\n");
  ::close(reader);
}

TEST_F(FileRotatorTest, FailedRotationRecoversOnALaterWrite) {
  auto r = Make(5, 24h);
  Write(*r, "first-file\n");
  // A directory in the place of the oldest file makes its deletion fail.
  std::filesystem::create_directories(r->getLogPath(4) + "/keep");

  // The file holds 11 bytes, over the limit of 5, so this write must rotate, and rotation needs
  // number 4 gone first. The entry inside that directory keeps it from being removed as an empty
  // one.
  auto failed = r->Write("lost\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find(r->getLogPath(4)), std::string::npos)
      << failed.error().message;
  EXPECT_EQ(ReadFile(base_), "first-file\n");
  EXPECT_FALSE(r->Write("lost again\n").has_value());  // still failing, still trying

  std::filesystem::remove_all(r->getLogPath(4));
  Write(*r, "second-file\n");
  EXPECT_EQ(ReadFile(r->getLogPath(1)), "first-file\n");
  EXPECT_EQ(ReadFile(base_), "second-file\n");
  Write(*r, "more\n");  // rotates again: the new file is in use
  EXPECT_EQ(ReadFile(r->getLogPath(2)), "first-file\n");
  EXPECT_EQ(ReadFile(r->getLogPath(1)), "second-file\n");
  EXPECT_EQ(ReadFile(base_), "more\n");
}

TEST_F(FileRotatorTest, RotatedFileNamesAndHugeSizeLimit) {
  FileRotator r("./reachmeter.log", UINT64_MAX, 1h);
  EXPECT_EQ(r.getLogPath(1), "./reachmeter.log.1");
  EXPECT_EQ(r.getLogPath(4), "./reachmeter.log.4");

  // A limit past the signed range is no limit, not a negative one.
  auto big = Make(UINT64_MAX, 24h);
  // Read as a signed 64-bit number the limit would be -1, and the 1 byte already there would be
  // over it at the second write.
  Write(*big, "a");
  Write(*big, "b");
  EXPECT_EQ(ReadFile(base_), "ab");
}

// A device or pipe as the log path (/dev/null, say) is written to as it is:
// never renamed aside, replaced by a regular file, or deleted.
TEST_F(FileRotatorTest, OnlyRegularFilesRotate) {
  struct Case {
    const char* name;
    mode_t kind;
  } cases[] = {{"pipe", S_IFIFO}, {"null device", S_IFCHR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    // A copy of /dev/null needs root; the pipe shows the same without it.
    const dev_t dev = c.kind == S_IFCHR ? makedev(1, 3) : 0;
    // Making a device may be refused, and then the case is skipped; a refused pipe fails the test.
    if (::mknod(path.c_str(), c.kind | 0600, dev) != 0) {
      ASSERT_EQ(c.kind, S_IFCHR) << "mknod " << path;
      continue;
    }
    // A reader, so that opening the pipe for writing does not wait for one.
    const int reader = c.kind == S_IFIFO ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    {
      FileRotator r(path, 0, Duration::zero(), [this] { return now_; });
      // With a size limit of 0 a regular file would rotate before the second line.
      for (const char* line : {"one\n", "two\n", "three\n"}) Write(r, line);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    EXPECT_FALSE(Exists(path + ".1"));
    if (reader >= 0) {
      char buf[64] = {};
      EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(reader, buf, sizeof buf))),
                "one\ntwo\nthree\n");
      ::close(reader);
    }
  }
}

}  // namespace
}  // namespace reachmeter::log
