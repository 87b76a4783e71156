#include "framework/autostart.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quenlix::framework {
namespace {

using test::ScopedEnv;
using test::TempDir;

AutostartOptions options(std::filesystem::path exe = "/usr/bin/quenlix-desktop") {
  return {"Quenlix for OBS", "com.quenlix.desktop", {"--hidden"}, std::move(exe)};
}

class AutostartTest : public ::testing::Test {
 protected:
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  std::filesystem::path entry = config.path() / "autostart" / "com.quenlix.desktop.desktop";
};

TEST_F(AutostartTest, EnableWritesTheEntryDisableRemovesIt) {
  DesktopAutostart autostart(options());
  EXPECT_FALSE(*autostart.is_enabled());

  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_EQ(test::read_text(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Quenlix for OBS\n"
            "Exec=/usr/bin/quenlix-desktop --hidden\n"
            "Terminal=false\n"
            "StartupNotify=false\n");
  EXPECT_TRUE(*autostart.is_enabled());
  // Enabling again rewrites the same entry.
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(*autostart.is_enabled());

  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(*autostart.is_enabled());
  // Already off: still a success.
  EXPECT_TRUE(autostart.disable().ok());
  // Nothing but the entry was ever written there (no temporary file left).
  EXPECT_TRUE(std::filesystem::is_empty(entry.parent_path()));
}

TEST_F(AutostartTest, WithoutAnExecutableGivenTheEntryStartsThisProgram) {
  DesktopAutostart autostart(options(""));
  ASSERT_TRUE(autostart.enable().ok());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(test::read_text(entry).find("\nExec=" + self + " --hidden\n"), std::string::npos);
}

TEST_F(AutostartTest, FailuresAreReportedWithTheirPath) {
  DesktopAutostart autostart(options());
  // A file where the autostart folder belongs: the folder cannot be made (not even by root).
  test::write_text(entry.parent_path(), "not a folder");
  Status enabled = autostart.enable();
  ASSERT_FALSE(enabled.ok());
  EXPECT_NE(enabled.error().find(entry.parent_path().string()), std::string::npos);
  std::filesystem::remove(entry.parent_path());

  // Something in the entry's place that cannot be unlinked: a folder.
  std::filesystem::create_directories(entry / "inside");
  Status disabled = autostart.disable();
  ASSERT_FALSE(disabled.ok());
  EXPECT_NE(disabled.error().find(entry.string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(entry));
}

TEST(Autostart, NoConfigFolderKnownIsAnErrorForEveryOperation) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  DesktopAutostart autostart(options());
  EXPECT_FALSE(autostart.enable().ok());
  EXPECT_FALSE(autostart.disable().ok());
  EXPECT_FALSE(autostart.is_enabled().ok());
}

TEST(Autostart, FallsBackToTheConfigFolderInHome) {
  TempDir home_dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", home_dir.path().string());
  DesktopAutostart autostart(options());
  EXPECT_EQ(*autostart.entry_path(),
            home_dir.path() / ".config" / "autostart" / "com.quenlix.desktop.desktop");
}

TEST(DesktopExecLine, QuotesAndEscapesWhatTheFormatReserves) {
  const struct {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"/usr/bin/quenlix-desktop", "--hidden"}, "/usr/bin/quenlix-desktop --hidden"},
      {{"/opt/My Apps/quenlix", "--hidden"}, "\"/opt/My Apps/quenlix\" --hidden"},
      // Inside quotes \ " ` $ get a backslash; then every backslash is doubled for the file.
      {{"/opt/a$b\\c\"d`e"}, "\"/opt/a\\\\$b\\\\\\\\c\\\\\"d\\\\`e\""},
      // A percent sign would start a field code.
      {{"/opt/100%/quenlix"}, "/opt/100%%/quenlix"},
      {{"/opt/x", ""}, "/opt/x \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_line(c.argv), c.line);
}

}  // namespace
}  // namespace quenlix::framework
