/*
 * Tests the code that finds OBS's settings folder, reads and rewrites its WebSocket settings file,
 * generates the password for it and tells whether OBS is running. Parsing, hashing and
 * process-list rules are checked on literal text, while the file tests work on real files in
 * temporary folders and read the result back from disk. Folder look-up is steered through HOME and
 * XDG_CONFIG_HOME, and process detection through a real child process named obs. The last tests
 * run the whole switch-on step, with the running check and the folder look-up passed in as
 * replaceable functions.
 */
#include "obs/settings.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "obs/running.h"
#include "obs/siphash.h"
#include "support/temp_dir.h"
#include "platform/files.h"

namespace quenlix::obs {
namespace {

using nlohmann::json;
using test::TempDir;

const std::string kBom = "\xEF\xBB\xBF";

// An object `levels` deep: a member holding arrays inside arrays.
std::string nested_file(std::size_t levels) {
  // The object counts as the first level, so 64 levels give 63 nested arrays, the innermost one
  // empty. `levels` must be at least 1, since 0 would wrap the unsigned subtraction.
  return R"({"server_port":1,"a":)" + std::string(levels - 1, '[') +
         std::string(levels - 1, ']') + "}";
}

struct ReadCase {
  std::string name;
  std::string file;
  // nullopt means the text could not be parsed at all. Valid JSON with unusable members, or that
  // is no object, still gives a config with the defaults filled in.
  std::optional<WsConfig> want;
};

TEST(ReadWsConfig, MemberTable) {
  // Fields in order: password, port, server enabled, authentication required. A member that is
  // missing, out of range or of the wrong type falls back to its value here without affecting the
  // others.
  const WsConfig defaults{"", 4455, false, true};
  // Ports must be written as JSON integers from 0 to 65535: 4e3 equals 4000 and is in range, yet
  // counts as a floating-point number and gives 4455. Byte order marks are skipped at the very
  // start in any number shown here, but one after a space makes the text unparsable. Depth is cut
  // off between 64 and 65 levels, counting the outer object.
  const std::vector<ReadCase> cases = {
      {"all members",
       R"({"server_password":"pw","server_port":4456,"server_enabled":true,"auth_required":false})",
       WsConfig{"pw", 4456, true, false}},
      {"port 0 and 65535 kept", R"({"server_port":0})", WsConfig{"", 0, false, true}},
      {"port top", R"({"server_port":65535})", WsConfig{"", 65535, false, true}},
      {"port above range", R"({"server_port":70000})", defaults},
      {"negative port", R"({"server_port":-1})", defaults},
      {"fraction port", R"({"server_port":4455.5})", defaults},
      {"exponent port", R"({"server_port":4e3})", defaults},
      {"port as text", R"({"server_port":"4456"})", defaults},
      {"enabled as text", R"({"server_enabled":"true"})", defaults},
      {"auth as number", R"({"auth_required":0})", defaults},
      {"password not text", R"({"server_password":123})", defaults},
      {"one BOM", kBom + R"({"server_enabled":true})", WsConfig{"", 4455, true, true}},
      {"three BOMs", kBom + kBom + kBom + R"({"server_enabled":true})",
       WsConfig{"", 4455, true, true}},
      {"surrounding white space", " \t\r\n{\"server_port\":1}\n ", WsConfig{"", 1, false, true}},
      {"array", "[1,2]", defaults},
      {"bare number", "42", defaults},
      {"null", "null", defaults},
      {"empty file", "", std::nullopt},
      {"only white space", " \n\t ", std::nullopt},
      {"only BOM", kBom, std::nullopt},
      {"text after the value", R"({"server_port":1} x)", std::nullopt},
      {"two values", "{} {}", std::nullopt},
      {"not UTF-8", "{\"server_password\":\"\xff\"}", std::nullopt},
      {"BOM not at start", " " + kBom + "{}", std::nullopt},
      {"nested 64 deep", nested_file(64), WsConfig{"", 1, false, true}},
      {"nested 65 deep", nested_file(65), std::nullopt},
      {"nested 100,000 deep", nested_file(100000), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ws_config(c.file), c.want) << c.name;
  }
}

TEST(ReadWsConfig, ReadsTheFileInTheFolder) {
  TempDir dir;
  EXPECT_EQ(read_ws_config(dir.path()), std::nullopt);
  std::filesystem::create_directories(dir.path() / "plugin_config/obs-websocket");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the read below.
  std::ofstream(dir.path() / kWsConfigPath) << R"({"server_port":4460,"server_enabled":true})";
  EXPECT_EQ(read_ws_config(dir.path()), (WsConfig{"", 4460, true, true}));
}

class ConfigDir : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers below run in declaration order and build their
  // paths from it.
  TempDir home;
  test::ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / ".config").string()};
  test::ScopedEnv profile{"HOME", home.path().string()};
  const std::filesystem::path native = home.path() / ".config/obs-studio";
  const std::filesystem::path flatpak =
      home.path() / ".var/app/com.obsproject.Studio/config/obs-studio";
};

TEST_F(ConfigDir, OnlyAnExistingFolder) {
  std::filesystem::create_directories(native.parent_path());
  EXPECT_EQ(obs_config_dir(), std::nullopt);
  // Opening the stream creates a regular file under the folder's name, so existence alone must not
  // be enough for the look-up.
  std::ofstream(native) << "a file, not a folder";
  EXPECT_EQ(obs_config_dir(), std::nullopt);
  std::filesystem::remove(native);
  std::filesystem::create_directory(home.path() / "real");
  std::filesystem::create_directory_symlink(home.path() / "real", native);
  // A link to a folder is accepted, and the answer is the path of the link itself, not of the
  // folder it leads to.
  EXPECT_EQ(obs_config_dir(), native);
}

// Native OBS and the Flatpak's: the one whose WebSocket settings exist, the native one first.
TEST_F(ConfigDir, NativeOrFlatpakFolder) {
  struct Case {
    std::string name;
    // Both lists hold settings folders. Those in `files` also get a settings file inside, those in
    // `folders` stay empty.
    std::vector<std::filesystem::path> folders, files;  // made before the look-up
    std::optional<std::filesystem::path> want;
  };
  // A settings file decides first: an empty native folder loses to a Flatpak folder with settings.
  // With no settings anywhere, an existing native folder is still the answer, but a Flatpak folder
  // alone is not.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, std::nullopt},
      {"native folder only", {native}, {}, native},
      {"native settings", {}, {native}, native},
      {"Flatpak settings", {}, {flatpak}, flatpak},
      {"Flatpak settings, empty native folder", {native}, {flatpak}, flatpak},
      {"both settings", {}, {native, flatpak}, native},
      {"Flatpak folder without settings", {flatpak}, {}, std::nullopt},
      {"both folders without settings", {native, flatpak}, {}, native},
  };
  for (const auto& c : cases) {
    // The cases share one home folder, so what the previous case made has to go first.
    std::filesystem::remove_all(home.path() / ".config");
    std::filesystem::remove_all(home.path() / ".var");
    for (const auto& dir : c.folders) std::filesystem::create_directories(dir);
    for (const auto& dir : c.files) test::write_text(dir / kWsConfigPath, "{}");
    EXPECT_EQ(obs_config_dir(), c.want) << c.name;
  }
  // XDG_CONFIG_HOME moves only the native folder.
  std::filesystem::remove_all(home.path() / ".var");
  test::write_text(flatpak / kWsConfigPath, "{}");
  // The native look-up now goes to elsewhere/obs-studio, which does not exist yet, so the Flatpak
  // folder is found. Once settings are written there, the native folder takes precedence again.
  test::ScopedEnv elsewhere("XDG_CONFIG_HOME", (home.path() / "elsewhere").string());
  EXPECT_EQ(obs_config_dir(), flatpak);
  test::write_text(home.path() / "elsewhere/obs-studio" / kWsConfigPath, "{}");
  EXPECT_EQ(obs_config_dir(), home.path() / "elsewhere/obs-studio");
}

bool is_password(const std::string& p) {
  if (p.size() != 16) return false;
  // Unsigned, because isalnum must not be given a negative value. The test against 127 also turns
  // away letters beyond ASCII that a locale might accept.
  for (unsigned char c : p)
    if (!std::isalnum(c) || c > 127) return false;
  return true;
}

// The temporary folder plays the part of OBS's settings folder. text() and doc() read the file
// anew on each call, so they show what the last enable_ws_server left on disk.
class EnableWs : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / kWsConfigPath; }
  // Replaces the whole file, making its folders when needed. Binary mode keeps marks and odd bytes
  // exactly as given.
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string text() const { return platform::read_file(file()).value(); }
  json doc() const { return json::parse(text()); }
  TempDir dir;
};

TEST_F(EnableWs, NoFileGivesTheFourMembersInByteOrder) {
  ASSERT_TRUE(enable_ws_server(dir.path()).ok());
  const std::string t = text();
  // The password is random, so it is read back first and then spliced into the expected text,
  // which fixes every other byte including the missing final line break.
  const std::string password = doc()["server_password"];
  EXPECT_TRUE(is_password(password)) << password;
  EXPECT_EQ(
      t, "{\n  \"auth_required\": true,\n  \"server_enabled\": true,\n  \"server_password\": \"" +
             password + "\",\n  \"server_port\": 4455\n}");
}

TEST_F(EnableWs, UnparsableFilesStartOver) {
  // Too deep to be written back counts as not readable.
  for (std::string bad : {std::string(""), std::string("  \n"), std::string("{\"a\":"),
                          std::string("\xff\xfe"), nested_file(100000)}) {
    write(bad);
    ASSERT_TRUE(enable_ws_server(dir.path()).ok());
    const json d = doc();
    // Exactly four members, so nothing is carried over: the deeply nested file has port 1, yet the
    // result has 4455.
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(d["server_enabled"], true);
    EXPECT_EQ(d["auth_required"], true);
    EXPECT_EQ(d["server_port"], 4455);
  }
}

TEST_F(EnableWs, MemberRules) {
  struct Case {
    std::string name, before;
    json want;  // members that must hold afterwards; "GENERATED" for a fresh password
    std::vector<std::string> absent;
  };
  // An existing non-empty password is kept, and auth_required is then left as it was, be it false
  // or absent. With an empty password a new one is generated and auth_required turns true even if
  // it was false. The port is filled in only when the member is missing, so "4455x" and 70000 stay
  // although the reader would not use them. server_enabled is set to true in any case.
  const std::vector<Case> cases = {
      {"password kept with auth off",
       R"({"server_password":"secret","auth_required":false,"server_port":4456})",
       {{"server_password", "secret"},
        {"auth_required", false},
        {"server_port", 4456},
        {"server_enabled", true}},
       {}},
      {"password kept, auth stays absent",
       R"({"server_password":"secret"})",
       {{"server_password", "secret"}, {"server_port", 4455}},
       {"auth_required"}},
      {"empty password",
       R"({"server_password":"","auth_required":false})",
       {{"server_password", "GENERATED"}, {"auth_required", true}},
       {}},
      {"null password", R"({"server_password":null})", {{"server_password", "GENERATED"}}, {}},
      {"odd port left alone",
       R"({"server_port":"4455x","server_enabled":false})",
       {{"server_port", "4455x"}, {"server_enabled", true}},
       {}},
      {"big port left alone", R"({"server_port":70000})", {{"server_port", 70000}}, {}},
      {"other members keep their values",
       kBom + R"({"zeta":[1,{"b":2.5}],"alerts_enabled":false,"x":"ü"})",
       {{"zeta", json::parse(R"([1,{"b":2.5}])")}, {"alerts_enabled", false}, {"x", "ü"}},
       {}},
  };
  for (const auto& c : cases) {
    write(c.before);
    ASSERT_TRUE(enable_ws_server(dir.path()).ok()) << c.name;
    const json d = doc();
    for (const auto& [key, value] : c.want.items()) {
      if (value == "GENERATED") {
        EXPECT_TRUE(d[key].is_string() && is_password(d[key])) << c.name;
      } else {
        EXPECT_EQ(d[key], value) << c.name << " " << key;
      }
    }
    for (const auto& key : c.absent) EXPECT_FALSE(d.contains(key)) << c.name << " " << key;
    const std::string t = text();
    // A mark at the start of the old file is not written back, and the text ends at the closing
    // brace.
    EXPECT_NE(t.substr(0, 3), kBom) << c.name;
    EXPECT_NE(t.back(), '\n') << c.name;
  }
}

TEST_F(EnableWs, NestedValuesAreIndentedAndSorted) {
  // Members are given out of order on both levels to show that sorting reaches nested objects.
  // auth_required is missing from the result because the password "p" was kept.
  write(R"({"b":{"y":1,"x":[true]},"a":1,"server_password":"p"})");
  ASSERT_TRUE(enable_ws_server(dir.path()).ok());
  EXPECT_EQ(
      text(),
      "{\n  \"a\": 1,\n  \"b\": {\n    \"x\": [\n      true\n    ],\n    \"y\": 1\n  },\n"
      "  \"server_enabled\": true,\n  \"server_password\": \"p\",\n  \"server_port\": 4455\n}");
}

TEST_F(EnableWs, NotAnObjectIsRefusedAndLeftAlone) {
  // All three are valid JSON, unlike the broken files above that are started over. The caller gets
  // an error and the file keeps its exact bytes.
  for (std::string before : {std::string("[1,2]"), std::string("7"), std::string("null")}) {
    write(before);
    const Status s = enable_ws_server(dir.path());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), kNotExpectedText);
    EXPECT_EQ(text(), before);
  }
}

TEST_F(EnableWs, KeepsTheFileModeAndLeavesNoTemporaryFile) {
  write(R"({"server_password":"p"})");
  ::chmod(file().c_str(), 0600);
  ASSERT_TRUE(enable_ws_server(dir.path()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Replacing the file by a new one
  // must therefore carry the old mode over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file().parent_path()))
    ++entries;
  // The settings file should be alone in its folder; a temporary file left behind would make this
  // 2.
  EXPECT_EQ(entries, 1u);
}

TEST_F(EnableWs, FolderThatCannotBeCreatedGivesTheSystemText) {
  // A regular file where a folder is needed makes creating the path fail whatever the user's
  // rights. The wording of the error depends on the system, so the test asks only that there is
  // some.
  std::ofstream(dir.path() / "plugin_config") << "a file in the way";
  const Status s = enable_ws_server(dir.path());
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().empty());
}

TEST_F(EnableWs, TwoCallsGenerateDifferentPasswords) {
  ASSERT_TRUE(enable_ws_server(dir.path()).ok());
  const std::string first = doc()["server_password"];
  // Without this the second call would find the first password and keep it.
  std::filesystem::remove(file());
  ASSERT_TRUE(enable_ws_server(dir.path()).ok());
  const std::string second = doc()["server_password"];
  EXPECT_TRUE(is_password(first) && is_password(second));
  EXPECT_NE(first, second);
}

TEST(Password, CharsAndGeneration) {
  EXPECT_EQ(password_chars("a+b/c=1", 16), "abc1");
  // The limit counts the characters that are kept: dropping "+" gives "abcd", cut to "abc".
  // Cutting to three first would have left only "ab".
  EXPECT_EQ(password_chars("ab+cd", 3), "abc");
  // The two bytes of a UTF-8 "é" are both dropped, as neither is an ASCII letter or digit.
  EXPECT_EQ(password_chars("\xc3\xa9xy", 16), "xy");
  EXPECT_EQ(password_chars("", 16), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string p = generate_password();
    EXPECT_TRUE(is_password(p)) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(SipHash, KnownValues) {
  // The key bytes 00 to 0f as two little-endian 64-bit words, so byte 00 is the lowest of k0 and
  // byte 08 the lowest of k1.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  unsigned char msg[24];
  for (int i = 0; i < 24; ++i) msg[i] = static_cast<unsigned char>(i);
  // Two compression and four finalisation rounds, the SipHash-2-4 variant; siphash13 uses one and
  // three. The message is the 15 bytes 00 to 0e.
  SipHasher h24(k0, k1, 2, 4);
  h24.write(msg, 15);
  EXPECT_EQ(h24.finish(), 0xa129ca6149be45e5ULL);  // the reference paper's vector
  // Nothing is written before finish(), so this is the hash of the empty message.
  EXPECT_EQ(siphash13(k0, k1).finish(), 0xabac0158050fc4dcULL);
  // Pieces of any size hash like the whole: i then the clock as the password feeds them.
  SipHasher whole = siphash13(k0, k1), pieces = siphash13(k0, k1);
  whole.write(msg, 24);
  // Little-endian, this number is the bytes 00 to 07, the start of `msg`. The 128-bit value
  // follows with its low half first, giving 08 to 0f and then 10 to 17: 8 + 16 = 24 bytes, the
  // same as the whole.
  pieces.write_u64_le(0x0706050403020100ULL);
  pieces.write_u128_le(0x0f0e0d0c0b0a0908ULL, 0x1716151413121110ULL);
  EXPECT_EQ(whole.finish(), 0xf464aeb267349c8cULL);
  EXPECT_EQ(pieces.finish(), whole.finish());
}

TEST(Tasklist, Rule) {
  EXPECT_EQ(tasklist_args(), (std::vector<std::string>{"/FI", "IMAGENAME eq obs64.exe", "/NH"}));
  EXPECT_FALSE(
      tasklist_shows_obs("INFO: No tasks are running which match the specified criteria.\r\n"));
  EXPECT_FALSE(tasklist_shows_obs(""));
  // The name is compared with its case, so the upper-case form does not count.
  EXPECT_FALSE(tasklist_shows_obs("OBS64.EXE  1234 Console 1 200,000 K\r\n"));
  EXPECT_FALSE(tasklist_shows_obs("obs32.exe  1234 Console 1 200,000 K\r\n"));
  EXPECT_TRUE(
      tasklist_shows_obs("\r\nobs64.exe                    10468 Console   1   312,484 K\r\n"));
  // A match may stand on any line, here the last one without a line break, and a byte that is not
  // valid UTF-8 earlier in the output does not get in the way.
  EXPECT_TRUE(tasklist_shows_obs("noise\xff\r\nother.exe 1\r\nobs64.exe 2"));
}

// A process of this user whose executable is called obs, ended by its pid.
class ObsProcess {
 public:
  // `exe` below the folder; `argv0` as the process names itself.
  explicit ObsProcess(const std::filesystem::path& folder, const std::string& exe_path = "obs",
                      const std::string& argv0 = "obs") {
    const auto exe = folder / exe_path;
    std::filesystem::create_directories(exe.parent_path());
    // Linux takes a process's name from the file name of its executable, so a copy of sleep called
    // obs passes for OBS. The argument 30 lets it run for half a minute at most.
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    pid_ = ::fork();
    // The child either becomes the copied program or leaves through _exit, so it never returns
    // into the test run or runs the parent's exit handlers.
    if (pid_ == 0) {
      ::execl(exe.c_str(), argv0.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ObsProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same pid a second time.
  ObsProcess(const ObsProcess&) = delete;
  ObsProcess& operator=(const ObsProcess&) = delete;

  // exec gives the child its name a moment after fork returns.
  static bool wait_until_seen() {
    // Up to 1000 tries 10 ms apart, so about ten seconds before giving up. obs_running() looks for
    // any matching process, not for this object's pid.
    for (int i = 0; i < 1000; ++i) {
      if (obs_running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_;
};

TEST(ObsRunning, SeesAProcessNamedObs) {
  // The Flatpak's OBS runs as /app/bin/obs inside its sandbox; from outside its executable's
  // path is the sandbox's, its name is the same.
  for (const auto& [exe, argv0] : {std::pair{"obs", "obs"}, std::pair{"app/bin/obs", "/app/bin/obs"}}) {
    TempDir dir;
    // Declared after the folder, so the process is ended before the folder is removed, and before
    // the next round, which would otherwise see the old process.
    ObsProcess obs(dir.path(), exe, argv0);
    EXPECT_TRUE(ObsProcess::wait_until_seen()) << exe;
  }
}

class TurnOn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(obs_dir);
    logger.emplace(log::Logger::create(data.path() / "test.log"));
  }
  std::vector<std::string> log_lines() const { return logger->recent(); }
  // Declared before obs_dir, whose path is built from it, and before the logger, whose file lies
  // in it and which is therefore destroyed first.
  TempDir data;
  std::filesystem::path obs_dir = data.path() / "obs-studio";
  std::optional<log::Logger> logger;
};

TEST_F(TurnOn, RefusedWhileObsRunsWithoutTouchingTheFile) {
  ObsProcess obs(data.path());
  ObsSystem system = real_obs_system();
  // The running check stays real while the look-up is replaced by one that fails the test when
  // called. This pins the order: OBS running must be noticed before any folder is sought.
  system.config_dir = [&]() -> std::optional<std::filesystem::path> {
    ADD_FAILURE() << "the folder was looked up";
    return obs_dir;
  };
  // Without waiting, the child might not carry its new name yet and the call would go past the
  // running check.
  ASSERT_TRUE(ObsProcess::wait_until_seen());
  const Status s = obs_turn_on(*logger, system);
  EXPECT_EQ(s.error(), kObsOpenText);
  EXPECT_FALSE(std::filesystem::exists(obs_dir / kWsConfigPath));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(TurnOn, Outcomes) {
  // The running check is fixed to false, so an OBS really open on the machine cannot change the
  // result. The look-up first finds no folder, then below the fixture's own.
  ObsSystem system{[] { return false; }, [] { return std::optional<std::filesystem::path>(); }};
  Status s = obs_turn_on(*logger, system);
  EXPECT_EQ(s.error(), kObsMissingText);
  EXPECT_TRUE(log_lines().empty());

  system.config_dir = [&] { return std::optional(obs_dir); };
  std::filesystem::create_directories(obs_dir / "plugin_config/obs-websocket");
  std::ofstream(obs_dir / kWsConfigPath) << "[]";
  s = obs_turn_on(*logger, system);
  EXPECT_EQ(s.error(), kNotExpectedText);
  EXPECT_TRUE(log_lines().empty());

  // Opening the stream again empties the file, so the refused "[]" is replaced by an object that
  // can be updated.
  std::ofstream(obs_dir / kWsConfigPath) << R"({"server_enabled":false})";
  ASSERT_TRUE(obs_turn_on(*logger, system).ok());
  EXPECT_EQ(read_ws_config(obs_dir)->server_enabled, true);
  const auto lines = log_lines();
  // The two failures above logged nothing, so the success accounts for the single line. It is
  // searched for the expected text because a log line may hold more than the message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(kSwitchedOnLine), std::string::npos);
}

}  // namespace
}  // namespace quenlix::obs
