/*
 * Checks a logger that records each message twice from one clock reading: as a dated line in a
 * file, and as a line with the time alone in a ring in memory. The clock is passed to create(), so
 * tests can predict whole lines and compare the file's bytes with recent(). The file's size is
 * judged once, in create(), while log() makes the folder again if needed and still feeds the ring
 * when the file cannot be opened.
 */
#include "log/logger.h"

#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

namespace quenlix::log {
namespace {

using namespace std::chrono;
using test::TempDir;

// 2026-12-19 03:04:05 UTC.
const system_clock::time_point kAt = system_clock::from_time_t(1797649445);

// Puts each test in UTC, so that kAt prints as 03:04:05 whatever zone the machine is in.
class LoggerTest : public ::testing::Test {
 protected:
  // tz_ is built before the constructor's body runs, so tzset() reads the new value of TZ.
  LoggerTest() : tz_("TZ", "UTC") { ::tzset(); }
  ~LoggerTest() override { ::tzset(); }
  test::ScopedEnv tz_;
  TempDir dir_;
};

TEST_F(LoggerTest, FileAndRingFormatsFromOneReadingOfTheClock) {
  // The clock moves a second on every reading: both lines must still show the same time.
  std::atomic<int> reads{0};
  // reads++ yields 0 and then 1, so the messages are stamped :05 and :06. A second reading for the
  // ring would show there as :06 for the first message, and a reading inside create() would shift
  // both.
  auto logger = Logger::create(dir_ / "Quenlix/quenlix-desktop.log",
                               [&] { return kAt + seconds(reads++); });
  logger.log("Using adb at /usr/bin/adb");
  logger.log("two\nlines");
  EXPECT_EQ(test::read_text(dir_ / "Quenlix/quenlix-desktop.log"),
            "[2026-12-19 03:04:05] Using adb at /usr/bin/adb\n"
            "[2026-12-19 03:04:06] two\\nlines\n");
  EXPECT_EQ(logger.recent(), (std::vector<std::string>{"03:04:06  two\\nlines",
                                                       "03:04:05  Using adb at /usr/bin/adb"}));
}

// Messages quote what peers send: whatever control characters they hold, one call is one line
// of the file, and the ring shows the same escaped text.
TEST_F(LoggerTest, ControlCharactersNeverBreakOrForgeALine) {
  // The escape case passes its length, 8, because a string built from the bare literal would end
  // at the NUL. The two bytes of U+0085 become one escape while those of U+00E9 stay, so escaping
  // goes by character, not by byte.
  const struct {
    const char* name;
    std::string message;
    std::string written;
  } cases[] = {
      {"a forged line after a break", "Update check failed: x\n[2026-12-19 03:04:05] Installing",
       "Update check failed: x\\n[2026-12-19 03:04:05] Installing"},
      {"carriage return over the line", "ok\rLinked phone 1", "ok\\rLinked phone 1"},
      {"terminal escape and NUL", std::string("\x1B[2J\0end", 8), "\\x1B[2J\\x00end"},
      {"C1 next line", "a\xC2\x85" "b", "a\\u0085b"},
      {"text without controls", "Pixel 7 \xC3\xA9 linked", "Pixel 7 \xC3\xA9 linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / "quenlix-desktop.log";
    // Starts each case without a file, so the whole file can be compared with one line.
    std::filesystem::remove(path);
    auto logger = Logger::create(path, [] { return kAt; });
    logger.log(c.message);
    EXPECT_EQ(test::read_text(path), "[2026-12-19 03:04:05] " + c.written + "\n");
    EXPECT_EQ(logger.recent(), std::vector<std::string>{"03:04:05  " + c.written});
  }
}

TEST_F(LoggerTest, StartDeletesOnlyFilesAboveHalfAMebibyte) {
  struct Case {
    size_t size;
    bool kept;
  };
  // 524,288 bytes is exactly half a mebibyte and is kept; one byte more is deleted.
  for (const Case c : {Case{0, true}, Case{524'288, true}, Case{524'289, false}, Case{700'000, false}}) {
    const auto path = dir_ / "quenlix-desktop.log";
    test::write_text(path, std::string(c.size, 'x'));
    auto logger = Logger::create(path, [] { return kAt; });
    // Has to come before log(), which creates the file again.
    EXPECT_EQ(std::filesystem::exists(path), c.kept) << c.size;
    logger.log("next");
    // The line adds 27 bytes: 22 for the stamp and its space, 4 for "next" and 1 for the line
    // break. A kept file of 524,288 grows to 524,315, which also shows that log() appends.
    EXPECT_EQ(std::filesystem::file_size(path), (c.kept ? c.size : 0) + 27) << c.size;
    std::filesystem::remove(path);
  }
}

TEST_F(LoggerTest, RingKeepsTheFortyNewestNewestFirst) {
  auto logger = Logger::create(dir_ / "l.log", [] { return kAt; });
  EXPECT_TRUE(logger.recent().empty());
  for (int i = 1; i <= 41; ++i) logger.log("line " + std::to_string(i));
  const auto recent = logger.recent();
  ASSERT_EQ(recent.size(), 40u);
  EXPECT_EQ(recent.front(), "03:04:05  line 41");
  EXPECT_EQ(recent.back(), "03:04:05  line 2");
}

TEST_F(LoggerTest, ADeletedDataFolderIsCreatedAgain) {
  const auto data = dir_ / "Quenlix";
  auto logger = Logger::create(data / "quenlix-desktop.log", [] { return kAt; });
  logger.log("one");
  // On Linux, writes through a handle to a deleted file still succeed, so a logger that kept the
  // file open would lose "two" without an error.
  std::filesystem::remove_all(data);
  logger.log("two");
  EXPECT_EQ(test::read_text(data / "quenlix-desktop.log"), "[2026-12-19 03:04:05] two\n");
}

TEST_F(LoggerTest, AnUnwritableFileStillFeedsTheRing) {
  // A folder in the file's place cannot be opened for appending, also not by root.
  const auto path = dir_ / "quenlix-desktop.log";
  std::filesystem::create_directories(path);
  auto logger = Logger::create(path, [] { return kAt; });
  logger.log("still shown");
  EXPECT_EQ(logger.recent(), std::vector<std::string>{"03:04:05  still shown"});
}

TEST_F(LoggerTest, ThreadsLoggingAtOnceNeverMixALine) {
  const auto path = dir_ / "quenlix-desktop.log";
  auto logger = Logger::create(path, [] { return kAt; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread repeats its own letter, so a piece of another thread's line inside a line
      // shows up as a foreign letter.
      for (int i = 0; i < 100; ++i) logger.log(std::string(300, static_cast<char>('a' + t)));
    });
  }
  // All threads must end before the file is read and before the logger they refer to goes away.
  for (auto& th : threads) th.join();
  const std::string all = test::read_text(path);
  size_t count = 0;
  for (size_t pos = 0; pos < all.size(); ++count) {
    const size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = all.substr(pos, nl - pos);
    // Checked first, because the next check reads line[22], the first character after the stamp.
    ASSERT_EQ(line.size(), 22u + 300u);
    ASSERT_EQ(line.find_first_not_of(line[22], 22), std::string::npos) << line;
    pos = nl + 1;
  }
  EXPECT_EQ(count, 800u);
  EXPECT_EQ(logger.recent().size(), 40u);
}

}  // namespace
}  // namespace quenlix::log
