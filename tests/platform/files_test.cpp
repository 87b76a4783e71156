/*
 * Exercises the file helpers and the named mutex in a temporary folder made afresh for each test,
 * looking both at the content and at what else is left in the folder. Replacement is tried where
 * it works, where the rename cannot succeed and where the folder is missing. Appending is tried
 * with threads competing for one file. The mutex test points XDG_RUNTIME_DIR at its own folder, so
 * its lock files stay out of the real one.
 */
#include "platform/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/named_mutex.h"
#include "support/temp_dir.h"

namespace quenlix::platform {
namespace {

using test::TempDir;

TEST(ReplaceFile, WritesWholeKeepsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto file = dir / "config.json";
  ASSERT_TRUE(replace_file(file, "first"));
  EXPECT_EQ(test::read_text(file), "first");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(replace_file(file, "second, longer"));
  EXPECT_EQ(test::read_text(file), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means config.json stands alone; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFile, AFailedRenameLeavesTheOldContentAndNoTemporaryFile) {
  // A folder standing where the file goes cannot be replaced by a file, also not by root.
  TempDir dir;
  const auto target = dir / "phones.json";
  test::write_text(target / "inside", "old");
  const Status s = replace_file(target, "new");
  EXPECT_FALSE(s);
  EXPECT_NE(s.error().find(target.string()), std::string::npos) << s.error();
  EXPECT_EQ(test::read_text(target / "inside"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFile, MissingFolderIsAnError) {
  TempDir dir;
  EXPECT_FALSE(replace_file(dir / "no" / "file", "x"));
  EXPECT_FALSE(read_file(dir / "absent"));
}

TEST(AppendToFile, LinesFromManyThreadsNeverMix) {
  TempDir dir;
  const auto file = dir / "log";
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A line is 500 copies of the thread's letter and a newline, so line n starts at byte 501 *
      // n.
      const std::string line = std::string(500, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(append_to_file(file, line));
    });
  }
  for (auto& th : threads) th.join();
  const std::string all = test::read_text(file);
  size_t lines = 0;
  for (size_t pos = 0; pos < all.size(); pos += 501, ++lines) {
    ASSERT_EQ(all[pos + 500], '\n');
    // The first byte that differs from the line's letter has to be its newline; a foreign letter
    // would turn up earlier.
    ASSERT_EQ(all.find_first_not_of(all[pos], pos), pos + 500) << "mixed line " << lines;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

TEST(NamedMutex, OnlyOneHolderUntilClosed) {
  TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  auto first = NamedMutex::try_create("Local\\QuenlixTest");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(NamedMutex::try_create("Local\\QuenlixTest"), nullptr);
  // The unnamed handle is dropped at the end of the statement, so Other is free again.
  EXPECT_NE(NamedMutex::try_create("Local\\Other"), nullptr);
  first.reset();
  EXPECT_NE(NamedMutex::try_create("Local\\QuenlixTest"), nullptr);
  // The backslash becomes an underscore, which keeps the lock a plain file in the runtime folder.
  EXPECT_EQ(named_mutex_path("Local\\QuenlixTest"), runtime.path().string() + "/Local_QuenlixTest.lock");
}

}  // namespace
}  // namespace quenlix::platform
