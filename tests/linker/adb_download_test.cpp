/*
 * Builds small zip archives, has them unpacked or downloaded, and compares the returned path or
 * error with the folder tree left on disk. The Unpack tests hand the bytes straight to
 * unpack_platform_tools. The AdbDownload tests serve them from a local HTTPS server, so that
 * request, unpacking, log and published state are seen together. StandInVerifier takes the place
 * of the signature check, except in the one test that asks for the system's own. State in Shared
 * is read under its mutexes, because a download may run on another thread.
 */
#include "linker/adb_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linker/link_loop.h"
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
  std::string name;
  std::string data;
  // Makes the entry unreadable for the unpacking, which has no password to offer.
  bool encrypted = false;
};

// Goes through the file made.zip in tmp and returns its bytes. The file stays there, so a test
// that lists the whole temporary folder must expect it; a second call on the same folder replaces
// it.
std::string make_zip(const TempDir& tmp, const std::vector<Entry>& entries) {
  const fs::path file = tmp / "made.zip";
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip_open failed");
  for (const Entry& e : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // the entries must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed: " + e.name);
    if (e.encrypted) zip_file_set_encryption(zip, index, ZIP_EM_AES_256, "secret");
  }
  // Nothing is written before this call, so the file can only be read back after it.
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

// Every test gets its own temporary folder and verifier. The data folder is not created here, so a
// test can also see whether unpacking made it.
class Unpack : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_ / "data"; }
  fs::path adb() const { return data() / "platform-tools" / "adb.exe"; }
  Result<fs::path> unpack(const std::vector<Entry>& entries) {
    // The archive file lies beside the data folder, not in it, and so stays out of tree(data()).
    return unpack_platform_tools(data(), make_zip(tmp_, entries), verifier_.verifier());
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

// Entries are handled in archive order. A text file before the bad one is therefore already in
// place, while adb.exe after it is never reached, not even under its temporary name.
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
      // The offset 6 is the last letter: "CRCDATA" becomes "CRCDATB". The length stays the same,
      // so the checksum is all that fails.
      bytes[at + 6] = 'B';
    }
    const fs::path dir = fresh / "data";
    auto result = unpack_platform_tools(dir, bytes, verifier_.verifier());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_text(dir / "platform-tools" / "first.txt"), "first");
    EXPECT_FALSE(fs::exists(dir / "platform-tools" / "adb.exe"));
    EXPECT_FALSE(fs::exists(dir / "platform-tools" / "adb.exe.unverified"));
  }
}

// Empty input must fail like garbage does, not pass as an archive without entries. The data folder
// is still missing afterwards, so the archive has to be opened before any folder is made.
TEST_F(Unpack, BytesThatAreNoArchiveAreABadDownload) {
  for (const std::string bytes : {"this is not a zip archive", ""}) {
    auto result = unpack_platform_tools(data(), bytes, verifier_.verifier());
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

// One bad program rejects them all: the correctly signed ones beside it get no name either, and no
// ".unverified" file stays behind. Plain files such as NOTICE.txt are kept.
TEST_F(Unpack, FailedCheckLeavesNoProgramUnderItsName) {
  for (const std::string unsigned_file :
       {"adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.DLL", "fastboot.exe."}) {
    SCOPED_TRACE(unsigned_file);
    const TempDir fresh;
    const fs::path dir = fresh / "data";
    std::vector<Entry> entries = {{"platform-tools/adb.exe", kSigned},
                                  {"platform-tools/AdbWinApi.dll", kSigned},
                                  {"platform-tools/NOTICE.txt", "notice"}};
    // adb.exe and AdbWinApi.dll are already in the list and are changed in place. The other two
    // names are not, so they are appended; this way no name occurs twice in the archive.
    bool replaced = false;
    for (Entry& e : entries) {
      if (e.name == "platform-tools/" + unsigned_file) e.data = "tampered", replaced = true;
    }
    if (!replaced) entries.push_back({"platform-tools/" + unsigned_file, "tampered"});
    auto result = unpack_platform_tools(dir, make_zip(fresh, entries), verifier_.verifier());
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

  AdbDownloadOptions options(const std::string& path) {
    AdbDownloadOptions o;
    o.url = server_.url(path);
    // The local server's certificate is checked against this file, so the transfer runs over real
    // TLS.
    o.ca_file = server_.ca_file();
    o.verify = verifier_.verifier();
    return o;
  }
  // The bytes are copied to a file of their own, so a later make_zip on the same folder cannot
  // change what is served.
  void serve_archive(const std::vector<Entry>& entries) {
    test::write_text(tmp_ / "served.zip", make_zip(tmp_, entries));
    server_.set_route("/tools.zip", HttpsRoute::file(tmp_ / "served.zip"));
  }
  std::vector<std::string> lines() const {
    // Display lines are "HH:MM:SS  text", newest first.
    std::vector<std::string> out;
    // The time takes 8 characters and the gap 2, so the text starts at 10. Inserting at the front
    // turns newest first into oldest first.
    for (const std::string& line : shared_->logger.recent())
      out.insert(out.begin(), line.substr(10));
    return out;
  }
  bool downloading() const {
    std::lock_guard lock(shared_->adb_downloading_mutex);
    return shared_->adb_downloading;
  }
  Snapshot state() const {
    // The copy is made under the lock, so the caller can read it without holding the mutex.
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

// Starting is split from running: start_thread only stores the function, so the test can look at
// the state in between and make the second call at a moment when the first download is surely
// unfinished.
TEST_F(AdbDownload, TwoCallsStartOneDownloadThatSucceeds) {
  serve_archive({{"platform-tools/adb.exe", kSigned}});
  // Gives the first call an old error to clear.
  set_adb_failed(*shared_, "an earlier failure");
  std::vector<std::function<void()>> started;
  AdbDownloadOptions o = options("/tools.zip");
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
  // The "Downloading" line comes from the stored function, not from download_adb itself, so
  // nothing is logged yet.
  EXPECT_TRUE(lines().empty());

  // Runs on the test's own thread. When it returns the download is over, and no waiting is needed.
  started[0]();
  const fs::path adb = tmp_ / "data" / "platform-tools" / "adb.exe";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Downloading adb from Google (" + server_.url("/tools.zip") + ")\u2026",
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
  // One byte beyond the limit is the smallest body that must fail. With a length header the size
  // is known in advance; the chunked body gives none, so the limit has to act on the bytes
  // received.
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
    // A new Shared for each case starts with an empty log, no earlier error and its own folder.
    shared_ = Shared::create(tmp_ / c.what);
    server_.set_route("/tools.zip", c.route);
    download_adb(*shared_, options("/tools.zip"));
    // This download runs on a real thread. The time limit keeps a stuck one from hanging the test
    // run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (downloading() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(downloading());
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Downloading adb from Google (" + server_.url("/tools.zip") + ")\u2026",
                           c.error}));
    EXPECT_EQ(state().adb_state, "failed");
    EXPECT_EQ(state().adb_error, c.error);
    EXPECT_EQ(adb_exe(), std::nullopt);
    // A failed download leaves no files of its own; the log is the only file that may be there.
    EXPECT_TRUE(tree(tmp_ / c.what).empty() ||
                tree(tmp_ / c.what) == std::set<std::string>{"quenlix-desktop.log"});
  }
}

// Calls fetch_platform_tools directly, so the error comes back as a result and no Shared is
// involved. The archive itself is fine: adb.exe is refused because the check cannot be made here,
// which must count as a failure and not as a pass.
TEST_F(AdbDownload, ThisSystemTakesNoDownloadedProgramIntoUse) {
  serve_archive({{"platform-tools/adb.exe", kSigned}, {"platform-tools/NOTICE.txt", "n"}});
  AdbDownloadOptions o = options("/tools.zip");
  o.verify = nullptr;  // the system's own check
  auto result = fetch_platform_tools(tmp_ / "data", o);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The downloaded adb could not be verified, so it was not used. adb.exe: this system "
            "cannot check the signatures of Windows programs");
  EXPECT_EQ(tree(tmp_ / "data" / "platform-tools"), (std::set<std::string>{"NOTICE.txt"}));
}

// No thread means that nobody else will clear the downloading flag, so download_adb has to do it
// itself; otherwise later calls would be turned away. The log holds this one line, without
// "Downloading", and the server sees no request.
TEST_F(AdbDownload, ThreadThatCannotStartEndsTheDownloadAsFailed) {
  AdbDownloadOptions o = options("/tools.zip");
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

// The other tests set their own url, so the built-in address is compared only here.
TEST(AdbDownloadAddress, IsTheWindowsArchiveOnTheConfiguredHost) {
  EXPECT_EQ(adb_download_url(),
            "https://dl.google.com/android/repository/platform-tools-latest-windows.zip");
}

}  // namespace
}  // namespace quenlix
