/*
 * Checks how a command line is searched for the hidden-start switch and where the data folder is
 * placed under an optional base path, using fixed inputs and expected values.
 */
#include "lib/paths.h"

#include <gtest/gtest.h>

namespace quenlix {
namespace {

TEST(StartedHidden, OnlyTheExactSwitchAnywhereCounts) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  // Matching is exact in case, length and bytes. "--hidden" has 8 characters, so the explicit
  // length 9 keeps the NUL in the string, where a plain literal would stop before it.
  const std::vector<Case> cases = {
      {{"/usr/bin/quenlix-desktop"}, false},
      {{"/usr/bin/quenlix-desktop", "--hidden"}, true},
      {{"/usr/bin/quenlix-desktop", "--other", "--hidden", "x"}, true},
      {{"--hidden"}, true},  // the program path itself is looked at too
      {{"app", "--Hidden"}, false},
      {{"app", "--HIDDEN"}, false},
      {{"app", "--hidden "}, false},
      {{"app", " --hidden"}, false},
      {{"app", "--hidden=1"}, false},
      {{"app", "-hidden"}, false},
      {{"app", "hidden"}, false},
      {{"app", std::string("--hidden\0", 9)}, false},
      {{"app", "--hidden\xff"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets make stray blanks and an empty list visible in the failure text.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(started_hidden(c.args), c.hidden) << shown;
  }
}

TEST(DataDir, QuenlixInsideLocalAppDataOrRelative) {
  EXPECT_EQ(data_dir(std::filesystem::path("/home/u/.local/share")),
            std::filesystem::path("/home/u/.local/share/Quenlix"));
  EXPECT_EQ(data_dir(std::nullopt), std::filesystem::path("Quenlix"));
  EXPECT_TRUE(data_dir(std::nullopt).is_relative());
}

}  // namespace
}  // namespace quenlix
