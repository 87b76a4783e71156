/*
 * Checks how an older USB helper is detected, kept out through a named mutex and removed, using
 * real child processes and real files. The fixture points the environment at a temporary folder,
 * and the shortcut path and mutex file follow from it. Two kinds of children play the helper: one
 * holds the mutex with flock, the other merely carries the script's name in its command line. The
 * removal tests then look at the process, the files and the log. The last test compares
 * command-line text and starts nothing.
 */
#include "linker/legacy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "linker/shared.h"
#include "platform/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quenlix {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Each test gets its own roaming folder and runtime folder, so the helper's mutex and shortcut
// of one test (or of the running application) are never those of another.
class Legacy : public ::testing::Test {
 protected:
  TempDir home;
  // Declared after home because both initializers read its path. Destruction runs in reverse, so
  // the overrides end before the folder does.
  ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", home.path().string()};
  std::filesystem::path shortcut() const { return home / "config" / kLegacyShortcutPath; }
};

// Another process that holds the helper's mutex until it is destroyed.
class MutexHolder {
 public:
  MutexHolder() {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    // Worked out before the fork, so the child only has to make plain system calls.
    const std::string path = platform::named_mutex_path(kLegacyMutexName);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      // LOCK_NB makes a taken lock report 'n' at once. A blocking flock would leave the parent
      // stuck in its read below.
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // ends when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // While this end stays open the child blocks in its read and keeps the lock.
    release_ = release[1];
    char ok = 0;
    // Waits until the child has tried the lock, so a test never asks about the mutex before it is
    // held.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
  }
  // The close must come first: the child exits on end of input, so waiting before it would hang.
  // Once waitpid returns, the lock is free.
  ~MutexHolder() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST_F(Legacy, ShortcutPathFollowsTheRoamingFolder) {
  EXPECT_EQ(legacy_startup_shortcuts(), std::vector<std::filesystem::path>{shortcut()});
  EXPECT_TRUE(shortcut().string().ends_with(
      "/config/Microsoft/Windows/Start Menu/Programs/Startup/Quenlix USB.lnk"));
  // With neither variable set there is no roaming folder, which gives an empty list and "no
  // shortcut" instead of an error.
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(legacy_startup_shortcuts().empty());
  EXPECT_FALSE(legacy_shortcut_exists());
}

TEST_F(Legacy, ShortcutExistsAsFileOrFolder) {
  EXPECT_FALSE(legacy_shortcut_exists());
  write_text(shortcut(), "lnk");
  EXPECT_TRUE(legacy_shortcut_exists());
  std::filesystem::remove(shortcut());
  // Creates just the last level; the parent folders are left over from the file removed above.
  std::filesystem::create_directory(shortcut());
  EXPECT_TRUE(legacy_shortcut_exists());
}

TEST_F(Legacy, ClaimTakesTheMutexOnlyWhenNobodyHoldsIt) {
  {
    MutexHolder helper;
    for (int pass = 0; pass < 3; ++pass) {  // every pass asks again and gets the same answer
      LegacyClaim claim = claim_legacy_mutex();
      EXPECT_TRUE(claim.running);
      EXPECT_EQ(claim.mutex, nullptr);
    }
  }
  // The block above has ended the holder and waited for it, so the mutex is free. This claim stays
  // in scope because the next one has to meet a held mutex.
  LegacyClaim ours = claim_legacy_mutex();
  EXPECT_FALSE(ours.running);
  ASSERT_NE(ours.mutex, nullptr);
  LegacyClaim again = claim_legacy_mutex();  // held by us now, so "running" to anyone else
  EXPECT_TRUE(again.running);
}

TEST_F(Legacy, MutexThatCannotBeCreatedCountsAsRunning) {
  // The lock file's folder does not exist, so the mutex cannot be made. The claim then reports
  // running with a null mutex, the same answer as for a mutex held elsewhere.
  ScopedEnv gone("XDG_RUNTIME_DIR", (home / "no" / "such" / "folder").string());
  LegacyClaim claim = claim_legacy_mutex();
  EXPECT_TRUE(claim.running);
  EXPECT_EQ(claim.mutex, nullptr);
}

TEST_F(Legacy, ReleaseLockClosesTheHeldMutex) {
  TempDir data;
  auto shared = Shared::create(data.path());
  release_legacy_lock(*shared);  // nothing held: nothing happens
  // Only the mutex is moved out of the temporary claim, so the lock outlives that claim and
  // belongs to shared.
  shared->legacy_mutex = claim_legacy_mutex().mutex;
  ASSERT_NE(shared->legacy_mutex, nullptr);
  EXPECT_TRUE(claim_legacy_mutex().running);
  release_legacy_lock(*shared);
  EXPECT_EQ(shared->legacy_mutex, nullptr);
  // This claim succeeds, but its temporary dies at the end of the statement and frees the mutex
  // again.
  EXPECT_FALSE(claim_legacy_mutex().running);
  release_legacy_lock(*shared);
}

// A stand-in for the helper: a process whose command line names its script.
pid_t start_fake_helper() {
  // With -e, perl treats the script name as a plain argument and never opens it. The sleep of 60 s
  // outlasts the waits in these tests.
  char* argv[] = {const_cast<char*>("perl"), const_cast<char*>("-e"), const_cast<char*>("sleep 60"),
                  const_cast<char*>("quenlix-usb.ps1"), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, "perl", nullptr, nullptr, argv, environ), 0);
  // 2000 polls of 10 ms give about 20 s. If that runs out, the pid is still returned and the
  // caller's checks decide.
  for (int i = 0; i < 2000; ++i) {  // until the exec has happened
    const auto line = platform::process_command_line(pid);
    if (line && line->find(kLegacyScriptName) != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  return pid;
}

// The signal that ended the child, waiting at most about 20 s (then it is killed).
int ended_by(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    // Returns the signal number, or 0 for a normal exit; -1 further down means the child was still
    // running at the deadline.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(Legacy, ReplaceEndsTheHelperAndRemovesItsShortcutAndFolder) {
  TempDir data;
  auto shared = Shared::create(data.path());
  write_text(shortcut(), "lnk");
  write_text(data / "usb-helper" / "quenlix-usb.ps1", "script");
  // A nested file, so the folder can only go if it is removed with everything below it.
  write_text(data / "usb-helper" / "sub" / "log.txt", "x");
  const pid_t helper = start_fake_helper();

  EXPECT_TRUE(replace_legacy(*shared).ok());
  EXPECT_EQ(ended_by(helper), SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(shortcut()));
  EXPECT_FALSE(legacy_shortcut_exists());
  EXPECT_FALSE(std::filesystem::exists(data / "usb-helper"));
  // Only usb-helper is deleted; the log beside it in the data folder has to survive.
  EXPECT_TRUE(std::filesystem::exists(data / "quenlix-desktop.log"));
  const auto lines = shared->logger.recent();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "  Replaced the old Quenlix USB helper: stopped it and removed its start at login."))
      << lines[0];
}

TEST_F(Legacy, ReplaceWithNothingInstalledSucceeds) {
  TempDir data;
  // A missing shortcut and a missing folder count as success, and so does having no roaming folder
  // at all.
  EXPECT_TRUE(remove_legacy_helper(data.path()).ok());
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(remove_legacy_helper(data.path()).ok());
}

TEST_F(Legacy, UndeletableShortcutStopsTheRemovalWithItsPath) {
  TempDir data;
  auto shared = Shared::create(data.path());
  // Root may delete any file; nobody may unlink a folder as a file.
  std::filesystem::create_directories(shortcut());
  write_text(data / "usb-helper" / "quenlix-usb.ps1", "script");

  const Status st = replace_legacy(*shared);
  ASSERT_FALSE(st.ok());
  // On Linux, unlinking a folder fails with EISDIR, whose text ends the message.
  EXPECT_EQ(st.error(), "Could not remove " + shortcut().string() + ": Is a directory");
  // The shortcut goes before the folder, so a failure there leaves the helper's files untouched.
  EXPECT_TRUE(std::filesystem::exists(data / "usb-helper" / "quenlix-usb.ps1"));
  const auto lines = shared->logger.recent();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  " + st.error())) << lines[0];
}

TEST(LegacyWindows, PowerShellCommandLine) {
  const std::vector<std::string> args = legacy_powershell_arguments();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-Command");
  // In a LIKE filter % matches any text, so the script name is found anywhere in a command line.
  EXPECT_EQ(args[2],
            R"(Get-CimInstance Win32_Process -Filter "CommandLine like '%quenlix-usb.ps1%'" | )"
            R"(Invoke-CimMethod -MethodName Terminate | Out-Null)");
  // Only the argument with spaces is wrapped in quotes, and the quotes inside it are escaped with
  // backslashes.
  EXPECT_EQ(platform::windows_command_line("powershell", args),
            R"(powershell -NoProfile -Command "Get-CimInstance Win32_Process -Filter )"
            R"(\"CommandLine like '%quenlix-usb.ps1%'\" | Invoke-CimMethod -MethodName )"
            R"(Terminate | Out-Null")");
}

}  // namespace
}  // namespace quenlix
