/*
 * Checks how the user's folders follow from HOME, XDG_DATA_HOME and XDG_CONFIG_HOME, with one
 * table row for each combination.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quenlix::platform {
namespace {

using test::ScopedEnv;
using Opt = std::optional<std::filesystem::path>;

TEST(KnownFolders, FollowXdgThenHomeThenUnknown) {
  struct Case {
    const char* name;
    // An empty optional unsets the variable, while "" sets it to an empty text; the relative row
    // expects both "rel" and "" to fall back to HOME.
    std::optional<std::string> home, data, config;
    Opt local, roaming, profile;
  };
  const Case cases[] = {
      {"home only", "/home/u", {}, {}, "/home/u/.local/share", "/home/u/.config", "/home/u"},
      {"xdg wins", "/home/u", "/d", "/c", "/d", "/c", "/home/u"},
      {"relative xdg ignored", "/home/u", "rel", "", "/home/u/.local/share", "/home/u/.config",
       "/home/u"},
      {"nothing set", {}, {}, {}, {}, {}, {}},
      {"xdg without home", {}, "/d", "/c", "/d", "/c", {}},
  };
  for (const auto& c : cases) {
    // These live for one round, so the old values are back before the next row.
    ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.data), config("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(local_app_data(), c.local) << c.name;
    EXPECT_EQ(roaming_app_data(), c.roaming) << c.name;
    EXPECT_EQ(profile_dir(), c.profile) << c.name;
  }
}

}  // namespace
}  // namespace quenlix::platform
