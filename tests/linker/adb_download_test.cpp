#include "linker/adb_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "linker/adb_discovery.h"
#include "linker/adb_world.h"
#include "linker/link_loop.h"
#include "linker/sdk_repository.h"
#include "linker/shared.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace quenlix {
namespace {

namespace fs = std::filesystem;
using test::HttpsRoute;
using test::HttpsServer;
using test::read_text;
using test::TempDir;

// An archive entry for make_zip. Names go into the archive unchanged.
struct Entry {
  Entry(std::string name, std::string data, bool encrypted = false,
        std::optional<unsigned> mode = std::nullopt, zip_int32_t compression = ZIP_CM_DEFAULT)
      : name(std::move(name)),
        data(std::move(data)),
        encrypted(encrypted),
        mode(mode),
        compression(compression) {}
  std::string name;
  std::string data;
  bool encrypted;
  std::optional<unsigned> mode;  // a POSIX mode in the external attributes
  zip_int32_t compression;
};

std::string make_zip(const TempDir& tmp, const std::vector<Entry>& entries) {
  const fs::path file = tmp / "made.zip";
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip_open failed");
  for (const Entry& e : entries) {
    zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed: " + e.name);
    if (e.encrypted) zip_file_set_encryption(zip, index, ZIP_EM_AES_256, "secret");
    if (e.mode) {
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (S_IFREG | *e.mode) << 16);
    }
    if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), e.compression, 0) != 0) {
      throw std::runtime_error("zip_set_file_compression failed: " + e.name);
    }
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
  return read_text(file);
}

// Every file and folder below `root`, as generic relative paths.
std::set<std::string> tree(const fs::path& root) {
  // A set, because the order in which a directory is iterated is unspecified. Folders end in "/",
  // so a file and a folder of the same name cannot be confused.
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overloads turn a missing root into an empty set instead of an exception. Tests
  // that expect no folder at all rely on this.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).generic_string() + (it->is_directory() ? "/" : ""));
  }
  return out;
}

constexpr const char* kSigned = "signed program";

// The stand-in for the system's check: a program passes when its bytes are kSigned. It also
// notes whether the program's own name was free when its temporary file was checked.
struct StandInVerifier {
  std::vector<std::string> checked;          // file names as handed in
  std::vector<std::string> named_too_early;  // own name held the new bytes at check time
  // The returned function keeps a pointer to this object and writes to its lists, so the object
  // must outlive it and stay where it is.
  CodeVerifier verifier() {
    return [this](const fs::path& file) -> Status {
      checked.push_back(file.filename().string());
      // replace_extension() without an argument drops the last extension only:
      // "adb.exe.unverified" becomes "adb.exe".
      fs::path own = file;
      own.replace_extension();
      // The contents are compared, not just the presence of the name: an older adb.exe may still
      // be there during the check, and only the new bytes under that name count as too early.
      if (fs::exists(own) && read_text(own) == read_text(file)) {
        named_too_early.push_back(own.filename().string());
      }
      if (read_text(file) != kSigned) return fail("not signed");
      return success();
    };
  }
};

// Enclosed paths: the safe part of an entry name, or none.
TEST(EnclosedPath, KeepsNamesInsideTheFolderOnly) {
  // No path means that the name is refused. An empty path is something else: "a/.." is a valid
  // name that comes out as the folder itself.
  struct Case {
    std::string name;
    std::optional<std::string> path;
  };
  // Both slashes separate parts, and ".." is followed step by step: "platform-tools/../x" goes
  // down and back up and gives "x", while "a/../../x" steps above the start at its second ".." and
  // is refused. A letter with a colon is a drive in whichever part it stands, but "1:" is not. The
  // name with a NUL gives its length, since a plain literal would end at "a".
  const std::vector<Case> cases = {
      {"platform-tools/adb.exe", "platform-tools/adb.exe"},
      {"platform-tools\\adb.exe", "platform-tools/adb.exe"},
      {"platform-tools/../x", "x"},
      {"a/./b//c/", "a/b/c"},
      {"./a", "a"},
      {"a/..", ""},
      {"", ""},
      {"..a/b..", "..a/b.."},
      {"1:/x", "1:/x"},
      {"/etc/passwd", std::nullopt},
      {"\\windows\\x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"//server/share/x", std::nullopt},
      {"C:\\x", std::nullopt},
      {"c:x", std::nullopt},
      {"Z:/x", std::nullopt},
      {"./C:x", std::nullopt},
      {"platform-tools/d:/adb.exe", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    // The brackets keep the empty name visible in a failure message.
    SCOPED_TRACE("[" + c.name + "]");
    const auto path = enclosed_path(c.name);
    // Has to stop the test on a difference, because the comparison below reads both optionals.
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (path) {
      EXPECT_EQ(path->generic_string(), *c.path);
    }
  }
}

// Windows ignores dots and spaces at the end of a name and takes what follows a colon as a stream
// of the file, so "adb.exe . ." and "adb.exe::$DATA" both reach adb.exe. Such names must count as
// programs, or they would get past the check. Case does not matter, and "exe" without a dot is no
// extension.
TEST(ProgramFile, IsReadAsWindowsResolvesTheName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"adb.exe", true},      {"AdbWinApi.DLL", true},  {"fastboot.EXE", true}, {"adb.exe.", true},
      {"adb.exe . .", true},  {"adb.exe::$DATA", true}, {"x.dll:stream", true}, {"adb", false},
      {"adb.exe.txt", false}, {"x.dllx", false},        {"NOTICE.txt", false},  {"exe", false},
  };
  for (const auto& [name, program] : cases) {
    EXPECT_EQ(is_program_file(fs::path("platform-tools") / name), program) << name;
  }
}

class Unpack : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_ / "data"; }
  fs::path adb() const { return data() / "platform-tools" / "adb.exe"; }
  Result<fs::path> unpack(const std::vector<Entry>& entries) {
    return unpack_platform_tools(data(), make_zip(tmp_, entries), SearchRules::Windows,
                                 verifier_.verifier());
  }
  TempDir tmp_;
  StandInVerifier verifier_;
};

// Five of the eight entries are refused without ending the run. The other three are written,
// "platform-tools/../x" directly into the data folder.
TEST_F(Unpack, SkipsNamesOutsideTheFolderAndWritesTheRest) {
  auto result = unpack({{"/abs.txt", "no"},
                        {"C:\\drive.txt", "no"},
                        {"C:/drive2.txt", "no"},
                        {"../up.txt", "no"},
                        {"..\\up2.txt", "no"},
                        {"platform-tools/../x", "x here"},
                        {"platform-tools\\source.properties", "props"},
                        {"platform-tools/adb.exe", kSigned}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, adb());
  EXPECT_EQ(read_text(data() / "x"), "x here");
  EXPECT_EQ(read_text(adb()), kSigned);
  // Nothing beside the data folder, nothing else in it.
  EXPECT_EQ(tree(tmp_.path()), (std::set<std::string>{"data/", "data/x", "data/platform-tools/",
                                                      "data/platform-tools/source.properties",
                                                      "data/platform-tools/adb.exe", "made.zip"}));
  // The listing above covers the temporary folder only, so the absolute name needs its own look.
  EXPECT_FALSE(fs::exists("/abs.txt"));
}

// A slash or backslash at the end makes an entry a folder. "deep/er/file.txt" comes without folder
// entries, so its parents have to be made on the way.
TEST_F(Unpack, MakesFoldersOfDirectoryEntriesAndOfPathsAlone) {
  auto result = unpack({{"empty/", ""},
                        {"win\\", ""},
                        {"deep/er/file.txt", "deep"},
                        {"platform-tools/adb.exe", kSigned}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(fs::is_directory(data() / "empty"));
  EXPECT_TRUE(fs::is_directory(data() / "win"));
  EXPECT_EQ(read_text(data() / "deep" / "er" / "file.txt"), "deep");
}

// Only platform-tools/adb.exe counts as adb, not the same file name at the top or below another
// folder. The programs are gone afterwards although they would pass: the missing adb ends the run
// before the first check, which the empty list of checked files shows.
TEST_F(Unpack, WithoutAdbFailsAndLeavesTheOtherFiles) {
  auto result = unpack({{"platform-tools/NOTICE.txt", "notice"},
                        {"platform-tools/fastboot.exe", kSigned},
                        {"adb.exe", kSigned},
                        {"other/platform-tools/adb.exe", kSigned}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The download did not contain adb.");
  EXPECT_EQ(tree(data()), (std::set<std::string>{"platform-tools/", "platform-tools/NOTICE.txt",
                                                 "other/", "other/platform-tools/"}));
  EXPECT_TRUE(verifier_.checked.empty());
}

TEST_F(Unpack, ReaderFailuresStopAfterTheEntriesBefore) {
  struct Case {
    std::string what;
    Entry second;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"encrypted", {"platform-tools/secret.txt", "secret", true}, "No password provided"},
      // Entries this short are stored as they are; the last byte is changed in the archive.
      {"damaged", {"platform-tools/data.bin", "CRCDATA"}, "CRC error"},
      // The reader could unpack these, but the download takes stored and Deflate only.
      {"bzip2",
       {"platform-tools/data.bin", std::string(4096, 'z'), false, std::nullopt, ZIP_CM_BZIP2},
       "Compression method not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir fresh;
    std::string bytes = make_zip(
        fresh,
        {{"platform-tools/first.txt", "first"}, c.second, {"platform-tools/adb.exe", kSigned}});
    if (c.what == "damaged") {
      const auto at = bytes.find("CRCDATA");
      ASSERT_NE(at, std::string::npos);
      bytes[at + 6] = 'B';
    }
    const fs::path dir = fresh / "data";
    auto result = unpack_platform_tools(dir, bytes, SearchRules::Windows, verifier_.verifier());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_text(dir / "platform-tools" / "first.txt"), "first");
    EXPECT_FALSE(fs::exists(dir / "platform-tools" / "adb.exe"));
    EXPECT_FALSE(fs::exists(dir / "platform-tools" / "adb.exe.unverified"));
  }
}

TEST_F(Unpack, BytesThatAreNoArchiveAreABadDownload) {
  for (const std::string bytes : {"this is not a zip archive", ""}) {
    auto result = unpack_platform_tools(data(), bytes, SearchRules::Windows, verifier_.verifier());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Bad download: Not a zip archive") << "[" << bytes << "]";
  }
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Unpack, ProgramsGetTheirNamesOnlyAfterAllPassed) {
  // With an older adb.exe in place the test covers replacing a file, not just creating one.
  test::write_text(adb(), "older adb");
  auto result = unpack({{"platform-tools/adb.exe", kSigned},
                        {"platform-tools/AdbWinApi.dll", kSigned},
                        {"platform-tools/NOTICE.txt", "notice"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_text(adb()), kSigned);
  EXPECT_EQ(read_text(data() / "platform-tools" / "AdbWinApi.dll"), kSigned);
  // Checks follow archive order and see temporary names only; NOTICE.txt is no program and is not
  // checked.
  EXPECT_EQ(verifier_.checked,
            (std::vector<std::string>{"adb.exe.unverified", "AdbWinApi.dll.unverified"}));
  EXPECT_TRUE(verifier_.named_too_early.empty());
  EXPECT_EQ(tree(data() / "platform-tools"),
            (std::set<std::string>{"adb.exe", "AdbWinApi.dll", "NOTICE.txt"}));
}

TEST_F(Unpack, FailedCheckLeavesNoProgramUnderItsName) {
  for (const std::string unsigned_file :
       {"adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.DLL", "fastboot.exe."}) {
    SCOPED_TRACE(unsigned_file);
    const TempDir fresh;
    const fs::path dir = fresh / "data";
    std::vector<Entry> entries = {{"platform-tools/adb.exe", kSigned},
                                  {"platform-tools/AdbWinApi.dll", kSigned},
                                  {"platform-tools/NOTICE.txt", "notice"}};
    bool replaced = false;
    for (Entry& e : entries) {
      if (e.name == "platform-tools/" + unsigned_file) e.data = "tampered", replaced = true;
    }
    if (!replaced) entries.push_back({"platform-tools/" + unsigned_file, "tampered"});
    auto result = unpack_platform_tools(dir, make_zip(fresh, entries), SearchRules::Windows,
                                        verifier_.verifier());
    ASSERT_FALSE(result);
    fs::path shown = unsigned_file;
    EXPECT_EQ(result.error(), not_verified_text(shown.filename().string(), "not signed"));
    EXPECT_NE(result.error().find("could not be verified"), std::string::npos);
    EXPECT_EQ(tree(dir / "platform-tools"), (std::set<std::string>{"NOTICE.txt"}));
  }
}

// The whole download against the local server.
class AdbDownload : public ::testing::Test {
 protected:
  // Not in the constructor, because the tests may replace shared_ with one on another folder.
  void SetUp() override { shared_ = Shared::create(tmp_ / "data"); }

  // The Windows download from the local server.
  AdbDownloadOptions options() {
    AdbDownloadOptions o;
    o.repository = server_.url(kRepository);
    o.rules = SearchRules::Windows;
    o.ca_file = server_.ca_file();
    o.verify = verifier_.verifier();
    return o;
  }
  std::string archive_url() const { return server_.url(kWindowsArchive); }
  void serve_archive(const std::vector<Entry>& entries) {
    test::write_text(tmp_ / "served.zip", make_zip(tmp_, entries));
    server_.set_route(kWindowsArchive, HttpsRoute::file(tmp_ / "served.zip"));
  }
  static constexpr const char* kRepository = "/android/repository/";
  static constexpr const char* kWindowsArchive =
      "/android/repository/platform-tools-latest-windows.zip";
  std::vector<std::string> lines() const {
    // Display lines are "HH:MM:SS  text", newest first.
    std::vector<std::string> out;
    for (const std::string& line : shared_->logger.recent())
      out.insert(out.begin(), line.substr(10));
    return out;
  }
  bool downloading() const {
    std::lock_guard lock(shared_->adb_downloading_mutex);
    return shared_->adb_downloading;
  }
  Snapshot state() const {
    std::lock_guard lock(shared_->link_state_mutex);
    return shared_->link_state;
  }
  std::optional<fs::path> adb_exe() const {
    std::lock_guard lock(shared_->adb_exe_mutex);
    return shared_->adb_exe;
  }

  TempDir tmp_;
  HttpsServer server_;
  StandInVerifier verifier_;
  std::unique_ptr<Shared> shared_;
};

TEST_F(AdbDownload, TwoCallsStartOneDownloadThatSucceeds) {
  serve_archive({{"platform-tools/adb.exe", kSigned}});
  set_adb_failed(*shared_, "an earlier failure");
  std::vector<std::function<void()>> started;
  AdbDownloadOptions o = options();
  o.start_thread = [&](std::function<void()> fn) -> Status {
    started.push_back(std::move(fn));
    return success();
  };
  download_adb(*shared_, o);
  EXPECT_TRUE(downloading());
  EXPECT_EQ(state().adb_state, "downloading");
  EXPECT_EQ(state().adb_error, std::nullopt);
  download_adb(*shared_, o);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(lines().empty());

  started[0]();
  const fs::path adb = tmp_ / "data" / "platform-tools" / "adb.exe";
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Downloading adb from Google (" + archive_url() + ")\u2026",
                                      "adb is ready: " + adb.string()}));
  EXPECT_FALSE(downloading());
  EXPECT_EQ(adb_exe(), adb);
  EXPECT_EQ(state().adb_state, "downloading");  // the next link pass makes it "ready"
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AdbDownload, FailuresAreLoggedAndShown) {
  struct Case {
    std::string what;
    HttpsRoute route;
    std::string error;
  };
  const std::uint64_t over = kAdbDownloadLimit + 1;
  const std::vector<Case> cases = {
      {"error status", HttpsRoute::text("gone", 404),
       "Download failed: The requested URL returned error: 404"},
      {"long body with its length", HttpsRoute::filler(over),
       "Download failed: Maximum file size exceeded"},
      {"long body chunked", HttpsRoute::filler(over).chunked(),
       "Download failed: Maximum file size exceeded"},
      {"no archive", HttpsRoute::text("<html>maintenance</html>"),
       "Bad download: Not a zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shared_ = Shared::create(tmp_ / c.what);
    server_.set_route(kWindowsArchive, c.route);
    download_adb(*shared_, options());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (downloading() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(downloading());
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Downloading adb from Google (" + archive_url() + ")\u2026", c.error}));
    EXPECT_EQ(state().adb_state, "failed");
    EXPECT_EQ(state().adb_error, c.error);
    EXPECT_EQ(adb_exe(), std::nullopt);
    EXPECT_TRUE(tree(tmp_ / c.what).empty() ||
                tree(tmp_ / c.what) == std::set<std::string>{"quenlix-desktop.log"});
  }
}

TEST_F(AdbDownload, ThisSystemTakesNoDownloadedProgramIntoUse) {
  serve_archive({{"platform-tools/adb.exe", kSigned}, {"platform-tools/NOTICE.txt", "n"}});
  AdbDownloadOptions o = options();
  o.verify = nullptr;  // the system's own check
  auto result = fetch_platform_tools(tmp_ / "data", o);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The downloaded adb could not be verified, so it was not used. adb.exe: this system "
            "cannot check the signatures of Windows programs");
  EXPECT_EQ(tree(tmp_ / "data" / "platform-tools"), (std::set<std::string>{"NOTICE.txt"}));
}

TEST_F(AdbDownload, ThreadThatCannotStartEndsTheDownloadAsFailed) {
  AdbDownloadOptions o = options();
  o.start_thread = [](std::function<void()>) -> Status {
    return fail("Resource temporarily unavailable");
  };
  download_adb(*shared_, o);
  const std::string text = "The adb download could not start: Resource temporarily unavailable";
  EXPECT_FALSE(downloading());
  EXPECT_EQ(state().adb_state, "failed");
  EXPECT_EQ(state().adb_error, text);
  EXPECT_EQ(lines(), std::vector<std::string>{text});
  EXPECT_TRUE(server_.requests().empty());
}

TEST(AdbDownloadAddress, IsTheRepositoryOnTheConfiguredHost) {
  AdbDownloadOptions windows;
  windows.rules = SearchRules::Windows;
  EXPECT_EQ(adb_download_url(windows),
            "https://dl.google.com/android/repository/platform-tools-latest-windows.zip");
  EXPECT_EQ(adb_download_url(), "https://dl.google.com/android/repository/repository2-3.xml");
}

// The POSIX download: the archive must match Google's repository list before it is unpacked.
class ListedDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.remove_adb(world_.env.bin_dir());  // the download is the only adb
  }

  AdbDownloadOptions options() {
    AdbDownloadOptions o;
    o.repository = server_.url("/android/repository/");
    o.rules = SearchRules::Posix;
    o.ca_file = server_.ca_file();
    return o;
  }
  fs::path data() { return world_.env.data_dir(); }
  fs::path adb() { return data() / "platform-tools" / "adb"; }

  // The list names `file` with the given size and checksum; the archive is served under it.
  static std::string list_for(const std::string& file, std::uint64_t size,
                              const std::string& sha1) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<sdk:sdk-repository xmlns:sdk=\"http://schemas.android.com/sdk/android/repo/"
           "repository2/03\"><channel id=\"channel-0\">stable</channel>"
           "<remotePackage path=\"platform-tools\"><channelRef ref=\"channel-0\"/><archives>"
           "<archive><complete><size>1</size><checksum type=\"sha1\">"
           "0000000000000000000000000000000000000000</checksum><url>platform-tools-windows.zip"
           "</url></complete><host-os>windows</host-os></archive>"
           "<archive><complete><size>" +
           std::to_string(size) + "</size><checksum type=\"sha1\">" + sha1 + "</checksum><url>" +
           file +
           "</url></complete><host-os>linux</host-os></archive></archives></remotePackage>"
           "</sdk:sdk-repository>\n";
  }
  // Serves an archive of `entries` and a list that describes it truly; gives its bytes.
  std::string serve(const std::vector<Entry>& entries) {
    const std::string bytes = make_zip(tmp_, entries);
    test::write_text(tmp_ / "served.zip", bytes);
    server_.set_route("/android/repository/" + kFile, HttpsRoute::file(tmp_ / "served.zip"));
    server_.set_route("/android/repository/repository2-3.xml",
                      HttpsRoute::text(list_for(kFile, bytes.size(), sha1_hex(bytes))));
    return bytes;
  }
  // The fake adb as the archive's adb, a second program, a library and a text.
  std::vector<Entry> platform_tools() const {
    return {{"platform-tools/", "", false, 0755},
            {"platform-tools/adb", read_text(QUENLIX_FAKE_ADB), false, 0755},
            {"platform-tools/fastboot", "#!/bin/sh\n", false, 0755},
            {"platform-tools/lib64/libc++.so", "library", false, 0644},
            {"platform-tools/NOTICE.txt", "notice", false, 0644}};
  }
  // Files below the data folder that someone may execute.
  std::set<std::string> executables() {
    std::set<std::string> out;
    for (const std::string& name : tree(data())) {
      const fs::path file = data() / name;
      if (fs::is_regular_file(file) &&
          (fs::status(file).permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                             fs::perms::others_exec)) != fs::perms::none) {
        out.insert(name);
      }
    }
    return out;
  }
  bool system_adb_present() const {
    return fs::exists("/usr/local/bin/adb") || fs::exists("/opt/homebrew/bin/adb");
  }
  Snapshot state() {
    std::lock_guard lock(world_.env.shared().link_state_mutex);
    return world_.env.shared().link_state;
  }
  std::optional<fs::path> adb_exe() {
    std::lock_guard lock(world_.env.shared().adb_exe_mutex);
    return world_.env.shared().adb_exe;
  }

  const std::string kFile = "platform-tools_r35.0.2-linux.zip";
  TempDir tmp_;
  HttpsServer server_;
  test::AdbWorld world_;
};

TEST_F(ListedDownload, MatchingArchiveIsTakenIntoUseAndLinks) {
  serve(platform_tools());
  adb_download_worker(world_.env.shared(), options());
  EXPECT_EQ(world_.new_log(),
            (std::vector<std::string>{"Downloading adb from Google (" +
                                          server_.url("/android/repository/repository2-3.xml") +
                                          ")\u2026",
                                      "adb is ready: " + adb().string()}));
  EXPECT_EQ(adb_exe(), adb());
  EXPECT_EQ(executables(),
            (std::set<std::string>{"platform-tools/adb", "platform-tools/fastboot"}));
  EXPECT_EQ(read_text(data() / "platform-tools" / "NOTICE.txt"), "notice");
  EXPECT_EQ(server_.requests().size(), 2u);

  world_.fake.play(world_.devices({"R58\\tdevice"}) +
                   "> -s R58 forward --list\nout R58 tcp:8555 tcp:8555\\nR58 tcp:8554 "
                   "tcp:8554\\n\n> -s R58 shell getprop ro.product.model\nout Pixel 7\\n\n"
                   "> -s R58 shell dumpsys battery\nout   level: 85\\n\n");
  world_.pass();
  const Snapshot published = world_.published();
  EXPECT_EQ(published.adb_state, "ready");
  EXPECT_EQ(published.adb_path, adb().string());
  ASSERT_EQ(published.phones.size(), 1u);
  EXPECT_EQ(published.phones[0].state, "linked");
  const std::vector<std::string> calls = world_.new_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), test::AdbWorld::broadcast("R58", 0)),
            calls.end());
}

TEST_F(ListedDownload, AnythingTheListDoesNotVouchForIsNotUsed) {
  if (system_adb_present()) GTEST_SKIP() << "this machine has adb in a fixed place";
  const std::string verified = "The downloaded adb could not be verified, so it was not used. ";
  const std::string list = "/android/repository/repository2-3.xml";
  const std::uint64_t size = make_zip(tmp_, platform_tools()).size();
  struct Case {
    std::string what;
    std::function<void(const std::string& bytes)> tamper;  // given the served archive
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong checksum",
       [&](const std::string& bytes) {
         std::string sha1 = sha1_hex(bytes);
         sha1[0] = sha1[0] == '0' ? '1' : '0';
         server_.set_route(list, HttpsRoute::text(list_for(kFile, bytes.size(), sha1)));
       },
       verified + kFile + ": the SHA-1 checksum is not the listed one"},
      {"wrong size",
       [&](const std::string& bytes) {
         server_.set_route(list,
                           HttpsRoute::text(list_for(kFile, bytes.size() + 1, sha1_hex(bytes))));
       },
       verified + kFile + ": " + size_mismatch_text(size, size + 1)},
      {"no entry for this system",
       [&](const std::string& bytes) {
         std::string text = list_for(kFile, bytes.size(), sha1_hex(bytes));
         text.replace(text.find("<host-os>linux"), 14, "<host-os>macosx");
         server_.set_route(list, HttpsRoute::text(text));
       },
       verified + "repository2-3.xml: no stable platform-tools archive for linux is listed"},
      {"no list",
       [&](const std::string&) { server_.set_route(list, HttpsRoute::text("gone", 404)); },
       verified + "repository2-3.xml: The requested URL returned error: 404"},
      {"list with an entity",
       [&](const std::string&) {
         server_.set_route(list, HttpsRoute::text("<!DOCTYPE r [<!ENTITY a \"b\">]><r>&a;</r>"));
       },
       verified +
           "repository2-3.xml: not readable as XML: document type declarations are not accepted "
           "(line 1)"},
      {"listed file missing",
       [&](const std::string&) {
         server_.set_route("/android/repository/" + kFile, HttpsRoute::text("gone", 404));
       },
       "Download failed: The requested URL returned error: 404"},
      {"listed file without adb",
       [&](const std::string&) {
         std::vector<Entry> entries = {{"adb", "#!/bin/sh\n", false, 0755},
                                       {"platform-tools/fastboot", "#!/bin/sh\n", false, 0755},
                                       {"platform-tools/NOTICE.txt", "notice", false, 0644}};
         serve(entries);
       },
       "The download did not contain adb."},
      {"entry the reader must refuse after adb",
       [&](const std::string&) {
         std::vector<Entry> entries = platform_tools();
         entries.push_back(
             {"platform-tools/sqlite3", std::string(4096, 's'), false, 0755, ZIP_CM_BZIP2});
         serve(entries);
       },
       "Compression method not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data() / "platform-tools");
    const std::string bytes = serve(platform_tools());
    c.tamper(bytes);
    const std::string& error = c.error;
    adb_download_worker(world_.env.shared(), options());
    const std::vector<std::string> lines = world_.new_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], error);
    EXPECT_EQ(state().adb_state, "failed");
    EXPECT_EQ(state().adb_error, error);
    EXPECT_EQ(adb_exe(), std::nullopt);
    EXPECT_TRUE(executables().empty()) << *executables().begin();
    EXPECT_FALSE(fs::exists(adb()));
    EXPECT_EQ(find_adb(data()), std::nullopt);
    world_.pass();
    EXPECT_EQ(world_.published().adb_state, "failed");
  }
}

// A server that holds a request open ends the download at that request's own time limit.
TEST_F(ListedDownload, StalledRequestsEndAtTheirTimeLimits) {
  const std::string list = "/android/repository/repository2-3.xml";
  struct Case {
    std::string what;
    std::string stalled;  // the route that pauses before its body
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"list", list,
       "The downloaded adb could not be verified, so it was not used. "
       "repository2-3.xml: "},
      {"archive", "/android/repository/" + kFile, "Download failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = serve(platform_tools());
    HttpsRoute route = c.stalled == list
                           ? HttpsRoute::text(list_for(kFile, bytes.size(), sha1_hex(bytes)))
                           : HttpsRoute::file(tmp_ / "served.zip");
    server_.set_route(c.stalled, route.stall(6));
    AdbDownloadOptions o = options();
    // The other request keeps a limit it never reaches, so only the stalled one can end it.
    (c.stalled == list ? o.list_time_limit : o.archive_time_limit) = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    adb_download_worker(world_.env.shared(), o);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(4));
    const std::vector<std::string> lines = world_.new_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with(c.error_start)) << lines[1];
    EXPECT_EQ(state().adb_state, "failed");
    EXPECT_EQ(adb_exe(), std::nullopt);
  }
}

TEST_F(ListedDownload, OlderAdbKeepsItsBytesUntilTheNewOneIsComplete) {
  test::write_text(adb(), "older adb");
  fs::permissions(adb(), fs::perms::owner_all);
  std::vector<Entry> broken = platform_tools();
  broken.push_back({"platform-tools/sqlite3", std::string(4096, 's'), false, 0755, ZIP_CM_BZIP2});
  serve(broken);
  EXPECT_FALSE(fetch_platform_tools(data(), options()));
  EXPECT_EQ(read_text(adb()), "older adb");
  EXPECT_FALSE(fs::exists(data() / "platform-tools" / "adb.unverified"));

  serve(platform_tools());
  auto result = fetch_platform_tools(data(), options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_text(adb()), read_text(QUENLIX_FAKE_ADB));
  EXPECT_EQ(tree(data() / "platform-tools"),
            (std::set<std::string>{"adb", "fastboot", "lib64/", "lib64/libc++.so", "NOTICE.txt"}));
}

}  // namespace
}  // namespace quenlix
