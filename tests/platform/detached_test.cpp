// A detached start and the private files a downloaded program is written to.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/private_files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quenlix::platform {
namespace {

using test::TempDir;

bool wait_for_file(const std::filesystem::path& file) {
  for (int i = 0; i < 600; ++i) {  // 30 s: a loaded machine starts processes slowly
    if (std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(StartDetached, TheChildRunsOnInASessionOfItsOwnWithOnlyTheStandardDescriptors) {
  TempDir dir;
  const auto done = dir / "done";
  // Leaves one of ours open without close-on-exec: the child must not get it.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(opened, F_DUPFD, 57);  // above what the shell opens itself
  ::close(opened);
  const std::string fd = "/proc/$$/fd/";
  auto pid = start_detached(
      "/bin/sh",
      {"-c", "r=$([ -e " + fd + std::to_string(leaked) + " ] && echo leaked; readlink " + fd +
                 "0 " + fd + "1 " + fd + "2); echo \"$r\" > '" + (dir / "tmp").string() +
                 "'; mv '" + (dir / "tmp").string() + "' '" + done.string() + "'; exec sleep 60"});
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(::getsid(*pid), *pid);  // a session leader: our session's end leaves it alone
  ASSERT_TRUE(wait_for_file(done));
  EXPECT_EQ(test::read_text(done), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(::kill(*pid, 0), 0);
  ::kill(*pid, SIGKILL);
}

TEST(StartDetached, ProgramsThatCannotStartFailWithTheSystemText) {
  TempDir dir;
  test::write_text(dir / "plain", "#!/bin/sh\n");
  const struct {
    std::filesystem::path program;
    std::string error;
  } cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "plain", "Permission denied"},
  };
  for (const auto& c : cases) {
    auto pid = start_detached(c.program, {});
    ASSERT_FALSE(pid) << c.program;
    EXPECT_EQ(pid.error(), c.error);
  }
}

TEST(PrivateFiles, AFolderAndAnExecutableOnlyThisUserMayTouch) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);  // whatever the mask, both stay closed to others
  auto folder = make_private_folder(dir.path(), "update-");
  ASSERT_TRUE(folder) << folder.error();
  const auto file = *folder / "setup";
  const Status written = write_new_executable(file, std::string("MZ\0bytes", 8));
  ::umask(077);  // and a tight mask does not take the x bit away
  const Status written_tight = write_new_executable(*folder / "setup2", "x");
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(written_tight) << written_tight.error();
  EXPECT_EQ(folder->filename().string().substr(0, 7), "update-");
  EXPECT_EQ(test::read_text(file), std::string("MZ\0bytes", 8));
  for (const auto& path : {*folder, file, *folder / "setup2"}) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
}

TEST(PrivateFiles, AnExistingFileOrLinkIsNeverWrittenThrough) {
  TempDir dir;
  test::write_text(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  for (const char* name : {"target", "link"}) {
    const Status written = write_new_executable(dir / name, "evil");
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error(), "Could not create " + (dir / name).string() + ": File exists");
  }
  EXPECT_EQ(test::read_text(dir / "target"), "keep");
  EXPECT_FALSE(make_private_folder(dir / "missing", "x-"));
}

}  // namespace
}  // namespace quenlix::platform
