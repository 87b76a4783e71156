#include "linker/adb_discovery.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quenlix {
namespace {

using std::filesystem::path;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;
using Paths = std::vector<path>;

// Semicolons separate entries except inside quotes, quotes are removed even in the middle of an
// entry, and empty entries are dropped. The input therefore gives C:\a, C:\with;semi and D:\xyz.
// Expected paths are joined with the path operator, so they use the separator of the machine
// running the test.
TEST(AdbDiscovery, PathCandidatesWindows) {
  EXPECT_EQ(path_candidates(R"(C:\a;"C:\with;semi";;D:\x"y"z;)", "adb.exe", SearchRules::Windows),
            (Paths{path(R"(C:\a)") / "adb.exe", path(R"(C:\with;semi)") / "adb.exe",
                   path(R"(D:\xyz)") / "adb.exe"}));
  EXPECT_EQ(path_candidates(R"("C:\Program Files\adb")", "adb.exe", SearchRules::Windows),
            (Paths{path(R"(C:\Program Files\adb)") / "adb.exe"}));
  EXPECT_TRUE(path_candidates("", "adb.exe", SearchRules::Windows).empty());
}

TEST(AdbDiscovery, PathCandidatesPosix) {
  // Under Posix rules quotes are ordinary characters and stay in the path. The empty entries are
  // skipped, although a shell would read them as the current folder.
  EXPECT_EQ(path_candidates("/usr/bin::/opt/x y:\"/q\":", "adb", SearchRules::Posix),
            (Paths{"/usr/bin/adb", "/opt/x y/adb", "\"/q\"/adb"}));
  // A semicolon does not separate entries here, so the whole text is one folder.
  EXPECT_EQ(path_candidates("/a;/b", "adb", SearchRules::Posix), (Paths{"/a;/b/adb"}));
}

TEST(AdbDiscovery, WindowsCandidateOrder) {
  TempDir dir;
  const path local = dir / "local";
  const path packages = local / "Microsoft" / "WinGet" / "Packages";
  // These folders must exist on disk because package names are found by listing the parent. Of the
  // three, only the first yields a candidate: the lower-case name and the unrelated tool are left
  // out.
  std::filesystem::create_directories(packages / "Google.PlatformTools_Microsoft.Winget.Source");
  std::filesystem::create_directories(packages / "google.platformtools_lower");
  std::filesystem::create_directories(packages / "Other.Tool");
  // In order: search path, Android home, SDK root, user profile, local data folder and the
  // application's own data folder.
  AdbSearchPlaces places{"C:\\p1;C:\\p2",       "C:\\home", "C:\\root",
                         path("C:\\Users\\me"), local,      path("C:\\data")};
  const path profile = "C:\\Users\\me";
  EXPECT_EQ(
      adb_candidates(places, SearchRules::Windows),
      (Paths{
          path("C:\\p1") / "adb.exe",
          path("C:\\p2") / "adb.exe",
          path("C:\\home") / "platform-tools" / "adb.exe",
          path("C:\\root") / "platform-tools" / "adb.exe",
          profile / "Library/Android/sdk/platform-tools" / "adb.exe",
          profile / "Android/Sdk/platform-tools" / "adb.exe",
          local / "Android/Sdk/platform-tools" / "adb.exe",
          local / "Microsoft" / "WinGet" / "Links" / "adb.exe",
          packages / "Google.PlatformTools_Microsoft.Winget.Source" / "platform-tools" / "adb.exe",
          profile / "scoop" / "shims" / "adb.exe",
          "C:\\ProgramData\\chocolatey\\bin\\adb.exe",
          "/opt/homebrew/bin/adb",
          "/usr/local/bin/adb",
          path("C:\\data") / "platform-tools" / "adb.exe",
      }));
}

TEST(AdbDiscovery, UnknownPlacesGiveNothing) {
  AdbSearchPlaces places{std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, "/data"};
  // Places that are not set add no entries, so only the fixed system paths and the application's
  // own data folder remain. Windows rules put the Chocolatey path ahead of them.
  const Paths fixed = {"/opt/homebrew/bin/adb", "/usr/local/bin/adb", "/data/platform-tools/adb"};
  EXPECT_EQ(adb_candidates(places, SearchRules::Posix), fixed);
  places.data_dir = "C:\\data";
  EXPECT_EQ(adb_candidates(places, SearchRules::Windows),
            (Paths{"C:\\ProgramData\\chocolatey\\bin\\adb.exe", "/opt/homebrew/bin/adb",
                   "/usr/local/bin/adb", path("C:\\data") / "platform-tools" / "adb.exe"}));
}

TEST(AdbDiscovery, PosixCandidateOrderLeavesOutTheWindowsPlaces) {
  TempDir dir;
  // The package folder exists, so its absence from the result comes from the Posix rules and not
  // from an empty disk.
  std::filesystem::create_directories(dir / "local/Microsoft/WinGet/Packages/Google.PlatformTools");
  AdbSearchPlaces places{"/p1:/p2",        "/sdk",        "/root-sdk",
                         path("/home/me"), dir / "local", path("/data")};
  EXPECT_EQ(adb_candidates(places, SearchRules::Posix),
            (Paths{"/p1/adb", "/p2/adb", "/sdk/platform-tools/adb", "/root-sdk/platform-tools/adb",
                   "/home/me/Library/Android/sdk/platform-tools/adb",
                   "/home/me/Android/Sdk/platform-tools/adb",
                   dir / "local" / "Android/Sdk/platform-tools" / "adb", "/opt/homebrew/bin/adb",
                   "/usr/local/bin/adb", "/data/platform-tools/adb"}));
}

// find_adb with the environment pointed at folders of the test.
class FindAdb : public ::testing::Test {
 protected:
  // Must stay the first member: the variables below are built from it, and members are initialized
  // in order of declaration. They are also destroyed before it, in reverse order.
  TempDir dir;
  ScopedEnv path_env{"PATH", (dir / "bin1").string() + ":" + (dir / "bin2").string()};
  ScopedEnv home_env{"ANDROID_HOME", (dir / "home").string()};
  ScopedEnv root_env{"ANDROID_SDK_ROOT", (dir / "root").string()};
  ScopedEnv profile_env{"HOME", (dir / "profile").string()};
  ScopedEnv local_env{"XDG_DATA_HOME", (dir / "local").string()};
  // Only a path at this point; nothing creates the folder until a test puts a file in it.
  path data = dir / "data";

  path put(const path& p, std::filesystem::perms mode = std::filesystem::perms::owner_all) {
    write_text(p, "#!/bin/sh\n");
    std::filesystem::permissions(p, mode);
    return p;
  }
  // Fixed system places of this machine come before the download; they must be absent here.
  bool system_adb_present() const {
    return std::filesystem::exists("/usr/local/bin/adb") ||
           std::filesystem::exists("/opt/homebrew/bin/adb");
  }
};

TEST_F(FindAdb, SearchPathWinsAndTheFirstListedFolderFirst) {
  // This lower-priority copy exists from the start, so the results below show that the search path
  // beats it. The second call must also notice the new file, so an earlier answer may not be
  // reused.
  put(dir / "home" / "platform-tools" / "adb");
  const path second = put(dir / "bin2" / "adb");
  EXPECT_EQ(find_adb(data), second);
  const path first = put(dir / "bin1" / "adb");
  EXPECT_EQ(find_adb(data), first);
}

TEST_F(FindAdb, AndroidHomeBeforeSdkRootBeforeProfileFolders) {
  // Files are added from lowest to highest priority, so each new one has to displace the previous
  // answer.
  put(dir / "profile" / "Android/Sdk/platform-tools" / "adb");
  const path root = put(dir / "root" / "platform-tools" / "adb");
  EXPECT_EQ(find_adb(data), root);
  const path home = put(dir / "home" / "platform-tools" / "adb");
  EXPECT_EQ(find_adb(data), home);
}

TEST_F(FindAdb, FoldersAreNotFilesButLinksAreFollowed) {
  // A folder named adb in the first search folder and a dangling link in the second must both be
  // passed over, which leaves the copy under the local data folder.
  std::filesystem::create_directories(dir / "bin1" / "adb");
  std::filesystem::create_directories(dir / "bin2");
  std::filesystem::create_symlink(dir / "nowhere", dir / "bin2" / "adb");  // dangling
  const path local = put(dir / "local" / "Android/Sdk/platform-tools" / "adb");
  EXPECT_EQ(find_adb(data), local);
  std::filesystem::remove(dir / "bin2" / "adb");
  std::filesystem::create_symlink(local, dir / "bin2" / "adb");
  // The link's own path is returned, not the file it points to.
  EXPECT_EQ(find_adb(data), dir / "bin2" / "adb");
}

TEST_F(FindAdb, FilesThisUserMayNotRunArePassedOverWithTheReason) {
  using std::filesystem::perms;
  const path readable = put(dir / "bin1" / "adb", perms::owner_read | perms::owner_write);
  const path no_access = put(dir / "home" / "platform-tools" / "adb", perms::none);
  std::filesystem::create_directories(dir / "root" / "platform-tools" / "adb");  // a folder
  const path runs = put(dir / "profile" / "Android/Sdk/platform-tools" / "adb");
  const AdbSearch search = search_adb(data);
  EXPECT_EQ(search.adb, runs);
  // Even root may not run a file without any execute bit.
  EXPECT_EQ(search.passed_over, (std::vector<PassedOverAdb>{{readable, "Permission denied"},
                                                            {no_access, "Permission denied"}}));
  EXPECT_EQ(find_adb(data), runs);
  EXPECT_FALSE(usable_adb(readable));
  EXPECT_TRUE(usable_adb(runs));
}

TEST_F(FindAdb, OwnDownloadIsTestedLast) {
  // A system copy would be found before the download and break both checks below.
  if (system_adb_present()) GTEST_SKIP() << "this machine has adb in a fixed place";
  // With no candidate present the result is empty, even though the data folder does not exist yet.
  EXPECT_EQ(find_adb(data), std::nullopt);
  const path own = put(data / "platform-tools" / "adb");
  EXPECT_EQ(find_adb(data), own);
}

}  // namespace
}  // namespace quenlix
