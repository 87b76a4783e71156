/*
 * Feeds literal adb output to the parsers of device lists, battery levels, forward lists and model
 * names, then drives the operations built on run_adb. The AdbRun tests mostly play a scenario into
 * the fake adb, call an operation, and compare its result and the recorded command lines with what
 * is expected. Where a scenario holds two blocks for one command, the first run gets the first
 * block and the second run the next, so block order matters. The last test uses an installed adb
 * with its own server and is skipped where there is none.
 */
#include "linker/adb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures/fake_adb.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quenlix {
namespace {

using test::FakeAdb;
using test::ScopedEnv;
using test::TempDir;

// The text stays empty for the known states. The tables below pass one just with Other, where
// adb's own wording has to survive.
AdbDevice dev(std::string serial, AdbDeviceKind kind, std::string text = {}) {
  return AdbDevice{std::move(serial), AdbDeviceState{kind, std::move(text)}};
}

// A line is a device when it has a tab: the serial stands before the first tab and the state after
// it, both trimmed. So "A\tdevice\tproduct:x" has the state text "device\tproduct:x", which equals
// no known state and becomes Other. Case matters ("Device" is Other), while "no permissions" may
// be followed by more text. An empty serial and a repeated serial are both kept.
TEST(AdbParse, DeviceLists) {
  using K = AdbDeviceKind;
  struct Case {
    std::string output;
    std::vector<AdbDevice> devices;
  } cases[] = {
      {"List of devices attached\r\nR58M  \tdevice\r\n emulator-5554\toffline\r\n\r\n",
       {dev("R58M", K::Device), dev("emulator-5554", K::Offline)}},
      {"* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
       "List of devices attached\nA\tunauthorized",  // no last line break
       {dev("A", K::Unauthorized)}},
      {"List of devices attached\n\n", {}},
      {"", {}},
      {"A\tno permissions (user in plugdev group; are your udev rules wrong?); see "
       "[http://developer.android.com/tools/device.html]\n",
       {dev("A", K::NoPermissions)}},
      {"A\tno permissions\nB\tno permission\n",
       {dev("A", K::NoPermissions), dev("B", K::Other, "no permission")}},
      {"A\tauthorizing\nB\tDevice\nC\trecovery\nD\tsideload\n",
       {dev("A", K::Other, "authorizing"), dev("B", K::Other, "Device"),
        dev("C", K::Other, "recovery"), dev("D", K::Other, "sideload")}},
      {"A\t  device \r\n", {dev("A", K::Device)}},
      {"A\tdevice\r", {dev("A", K::Device)}},
      {"\tdevice\n", {dev("", K::Device)}},
      {"A\tdevice\tproduct:x\n", {dev("A", K::Other, "device\tproduct:x")}},
      {"A\t\n", {dev("A", K::Other, "")}},
      {"A device\nB\xC2\xA0\tdevice\xE3\x80\x80\n", {dev("B", K::Device)}},  // Unicode spaces
      {"A\tdevice\nA\tdevice\n", {dev("A", K::Device), dev("A", K::Device)}},
  };
  // The cases have no names, so the raw output is printed to identify a failing one.
  for (const Case& c : cases) EXPECT_EQ(parse_devices(c.output), c.devices) << c.output;
  // The heading gives no device, like other lines without a tab, so a caller need not skip it
  // first.
  EXPECT_EQ(parse_device_line("List of devices attached"), std::nullopt);
}

// The first line that starts with lower-case "level:" after trimming decides. Its value may have
// one plus sign and leading zeros but must fit a std::uint8_t: 255 is read, while 256 and -1 give
// nothing. "Level: 50" does not match, so a "level: 60" after it is still found.
TEST(AdbParse, BatteryLevels) {
  struct Case {
    std::string output;
    std::optional<std::uint8_t> level;
  } cases[] = {
      {"Current Battery Service state:\n  AC powered: false\n  level: 85\n  scale: 100\n", 85},
      {"  level:+7\r\n", 7},
      {"level:0", 0},
      {"level:255\n", 255},
      {"level: 007\n", 7},
      {"\tlevel: \t42 \r\n", 42},
      {"level: -1\n", std::nullopt},
      {"level: 256\n", std::nullopt},
      {"level: 99999999999999999999\n", std::nullopt},
      {"level: 85%\n", std::nullopt},
      {"level:\n", std::nullopt},
      {"level: +\n", std::nullopt},
      {"level: ++5\n", std::nullopt},
      {"level: 8 5\n", std::nullopt},
      {"level: x\nlevel: 50\n", std::nullopt},  // only the first level line counts
      {"Level: 50\nlevel : 40\n", std::nullopt},
      {"Level: 50\n  level: 60\n", 60},
      {"scale: 100\n", std::nullopt},
      {"", std::nullopt},
      {"blevel: 5\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_battery(c.output), c.level) << c.output;
}

// Both forwards of a slot must be listed for that serial: local port 8555 + 10 * slot to 8555, and
// 8554 + 10 * slot to 8554. For slot 2 these are 8575 and 8574, so the same listing is no match
// for slot 0. Line order, other serials and white space at the ends of a line do not matter, but a
// doubled space inside a line does, and so do swapped targets.
TEST(AdbParse, ForwardLists) {
  const std::string both = "R58M tcp:8575 tcp:8555\nR58M tcp:8574 tcp:8554\n";
  struct Case {
    std::string output;
    std::string serial;
    std::uint8_t slot;
    bool present;
  } cases[] = {
      {both, "R58M", 2, true},
      {"R58M tcp:8574 tcp:8554\r\nR58M tcp:8575 tcp:8555", "R58M", 2, true},  // any order
      {"X tcp:8555 tcp:8555\n  R58M tcp:8575 tcp:8555  \nR58M tcp:8574 tcp:8554\n", "R58M", 2,
       true},
      {both, "OTHER", 2, false},
      {both, "R58M", 0, false},
      {"R58M tcp:8575 tcp:8555\n", "R58M", 2, false},  // camera forward only
      {"OTHER tcp:8575 tcp:8555\nOTHER tcp:8574 tcp:8554\n", "R58M", 2, false},
      {"R58M tcp:8575 tcp:8554\nR58M tcp:8574 tcp:8555\n", "R58M", 2, false},
      {"R58M  tcp:8575 tcp:8555\nR58M tcp:8574 tcp:8554\n", "R58M", 2, false},
      {"", "R58M", 2, false},
      {"R tcp:8555 tcp:8555\nR tcp:8554 tcp:8554\n", "R", 0, true},
  };
  for (const Case& c : cases) {
    // The cast prints the slot as a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(forwards_listed(c.output, c.serial, c.slot), c.present)
        << c.output << " / " << c.serial << " " << int(c.slot);
  }
}

// White space goes from the two ends only, so the double space inside "Galaxy  S23 Ultra" stays. A
// name with nothing left is reported as no name, not as an empty string.
TEST(AdbParse, Models) {
  EXPECT_EQ(parse_model("Pixel 7\n"), "Pixel 7");
  EXPECT_EQ(parse_model("  Galaxy  S23 Ultra \r\n"), "Galaxy  S23 Ultra");
  EXPECT_EQ(parse_model(" \r\n\t"), std::nullopt);
  EXPECT_EQ(parse_model(""), std::nullopt);
  EXPECT_EQ(parse_model("\xC2\xA0Moto\xE2\x80\x83"), "Moto");
}

TEST(AdbParse, TrimUnicodeKeepsOtherCharacters) {
  // U+200B looks blank but is not Unicode white space, and U+FFFD is an ordinary character here.
  // Both stop the trim, which also protects the spaces behind them.
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B x \xEF\xBF\xBD"), "\xE2\x80\x8B x \xEF\xBF\xBD");
  // U+0085, U+1680, U+2028 and U+202F all count as white space. The "a" is a literal of its own
  // because a hex escape takes in every hex digit that follows: "\x80a" would be read as one
  // number.
  EXPECT_EQ(trim_unicode("\xC2\x85\xE1\x9A\x80"
                         "a"
                         "\xE2\x80\xA8\xE2\x80\xAF"),
            "a");
  EXPECT_EQ(trim_unicode(" \t\r\n\v\f"), "");
}

// The operations run the fake adb: what it printed comes back read, and what they ran is in
// its record.
class AdbRun : public ::testing::Test {
 protected:
  // Must stay ahead of the fake: members are built in the order of declaration, and the fake's
  // folder lies inside this one.
  TempDir dir;
  FakeAdb fake{QUENLIX_FAKE_ADB, dir / "fake"};
  const std::filesystem::path& adb() const { return fake.exe(); }
};

// A run that succeeds returns stdout as it came, line break included, and ignores stderr. A failed
// run returns trimmed stderr, or trimmed stdout when stderr is blank, or an empty text when both
// are. In either case a byte that is not valid UTF-8 comes back as U+FFFD, so the text can be
// passed on as UTF-8.
TEST_F(AdbRun, RunnerOutcomes) {
  // A "> " line opens the block for one command line; out, err and exit lines say what that run
  // prints and how it ends. Escapes have a doubled backslash so that the fake decodes them, not
  // the compiler. That is how the raw bytes 0xff and 0xc3 reach run_adb.
  fake.play(
      "> ok-with-stderr\nout text \\n\nerr warning\n"
      "> fail-stdout\nout   the message  \\n\nerr  \\t \\n\nexit 1\n"
      "> fail-stderr\nout ignored\nerr   error: device 'x' not found\\r\\n\nexit 2\n"
      "> fail-silent\nexit 3\n"
      "> bad-bytes\nout a\\xffb\\xc3\n"
      "> bad-bytes-err\nerr \\xfe oops\nexit 1\n");
  struct Case {
    const char* arg;
    bool ok;
    std::string text;
  } cases[] = {
      {"ok-with-stderr", true, "text \n"},
      {"fail-stdout", false, "the message"},
      {"fail-stderr", false, "error: device 'x' not found"},
      {"fail-silent", false, ""},
      {"bad-bytes", true,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"bad-bytes-err", false, "\xEF\xBF\xBD oops"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = run_adb(adb(), {c.arg});
    ASSERT_EQ(r.ok(), c.ok) << c.arg;
    // One expected text serves both outcomes: the output of a good run and the error of a failed
    // one.
    EXPECT_EQ(r.ok() ? *r : r.error(), c.text) << c.arg;
  }
}

// A failure text is quoted in log lines and on the page, so a flood from adb is cut short.
TEST_F(AdbRun, LongFailureTextsAreClipped) {
  // 1 MiB stays below the 4 MiB at which a run is stopped, so these runs end by their own exit
  // code and the clipping alone shortens the text.
  const std::string flood(1 << 20, 'e');
  fake.play("> flood-err\nerr " + flood + "\nexit 1\n" +  //
            "> flood-out\nout " + flood + "\nexit 1\n" +  //
            "> -s * forward * *\nerr " + flood + "\nexit 1\n");
  const std::string clipped = std::string(kQuoteLimit, 'e') + "\xE2\x80\xA6";  // "…"
  for (const char* arg : {"flood-err", "flood-out"}) {
    Result<std::string> r = run_adb(adb(), {arg});
    ASSERT_FALSE(r.ok()) << arg;
    EXPECT_EQ(r.error(), clipped) << arg;
  }
  const Status forward = adb_forward(adb(), "s1", 0);
  ASSERT_FALSE(forward.ok());
  // The port text is put in front of a message that was already clipped, so the whole error is
  // longer than the quote limit and the port is still readable.
  EXPECT_TRUE(forward.error().ends_with(" is busy or blocked: " + clipped)) << forward.error();
}

TEST_F(AdbRun, MissingExecutableFailsWithTheSystemText) {
  Result<std::string> r = run_adb(dir / "nowhere" / "adb", {"devices"});
  ASSERT_FALSE(r.ok());
  // The text for ENOENT is passed on unchanged. adb_devices has no way to return it and gives an
  // empty list instead.
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_TRUE(adb_devices(dir / "nowhere" / "adb").empty());
}

TEST_F(AdbRun, HungAdbIsStoppedAtTheTimeLimitAndReported) {
  // The heading is printed before the hang, so a run that has already written something must still
  // end as a failure.
  fake.play("> devices\nout List of devices attached\\n\nhang\n> version\nout 1.0.41\\n\n");
  std::vector<std::string> stops;
  Adb hung(adb());
  hung.time_limit = std::chrono::milliseconds(2000);
  // The handler refers to the local vector, which is declared before the Adb object and so
  // outlives it.
  hung.on_stopped = [&stops](const std::string& text) { stops.push_back(text); };
  Result<std::string> r = run_adb(hung, {"devices"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "adb did not answer within 2 seconds and was stopped");
  // The handler gets the same text as the caller, and gets it once.
  EXPECT_EQ(stops, std::vector<std::string>{r.error()});
  // A run that ends in time, or fails in time, is no stop.
  EXPECT_TRUE(run_adb(hung, {"version"}).ok());
  // The scenario has no block for this command, so the run fails promptly. An ordinary failure
  // must not reach the handler.
  EXPECT_FALSE(run_adb(hung, {"unknown"}).ok());
  EXPECT_EQ(stops.size(), 1u);
}

// Programs that write without end stand in for a broken adb: each run ends at the output limit
// with a text that says so, long before the time limit.
TEST_F(AdbRun, EndlessOutputIsStoppedAtTheOutputLimit) {
  // "yes" repeats its argument line by line and "cat /dev/zero" sends zero bytes without a line
  // break, so the limit has to count bytes and cannot wait for a line to end.
  struct Case {
    std::filesystem::path exe;
    std::vector<std::string> args;
  } cases[] = {{"yes", {"devices"}}, {"cat", {"/dev/zero"}}};
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> stops;
    Adb endless(c.exe);
    endless.on_stopped = [&stops](const std::string& text) { stops.push_back(text); };
    Result<std::string> r = run_adb(endless, c.args);
    ASSERT_FALSE(r.ok()) << c.exe;
    EXPECT_EQ(r.error(), "adb wrote more than 4 MiB and was stopped") << c.exe;
    EXPECT_EQ(stops, std::vector<std::string>{r.error()}) << c.exe;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.exe;
  }
}

TEST_F(AdbRun, DevicesRunsDevicesAndFailsToAnEmptyList) {
  // Both runs list R58M; they differ in the exit code. The second shows that the output of a
  // failed run is thrown away and not parsed.
  fake.play(
      "> devices\nout List of devices attached\\r\\nR58M\\tdevice\\r\\n\\r\\n\n"
      "> devices\nout List of devices attached\\nR58M\\tdevice\\n\nexit 1\n");
  EXPECT_EQ(adb_devices(adb()), std::vector<AdbDevice>{dev("R58M", AdbDeviceKind::Device)});
  EXPECT_TRUE(adb_devices(adb()).empty());
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"devices", "devices"}));
}

TEST_F(AdbRun, ForwardsPresentListsTheSerialsForwards) {
  // The two blocks print the same complete listing, so the exit code alone turns the second answer
  // to false.
  fake.play(
      "> -s R58M forward --list\nout R58M tcp:8575 tcp:8555\\nR58M tcp:8574 tcp:8554\\n\n"
      "> -s R58M forward --list\nout R58M tcp:8575 tcp:8555\\nR58M tcp:8574 tcp:8554\\n\n"
      "exit 1\n");
  EXPECT_TRUE(forwards_present(adb(), "R58M", 2));
  EXPECT_FALSE(forwards_present(adb(), "R58M", 2));  // a failed run counts as missing
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"-s R58M forward --list", "-s R58M forward --list"}));
}

// The 8555 forward is made first and the 8554 one second. A failure of the first ends the
// operation, so its call list holds one entry, and the error names the local port that failed:
// 8575 or 8574 for slot 2.
TEST_F(AdbRun, ForwardFailuresNameTheLocalPort) {
  const std::string first = "-s R58M forward tcp:8575 tcp:8555";
  const std::string second = "-s R58M forward tcp:8574 tcp:8554";
  struct Case {
    std::string scenario;
    std::string error;  // empty: success
    std::vector<std::string> calls;
  } cases[] = {
      {"> " + first + "\n> " + second + "\n", "", {first, second}},
      {"> " + first + "\nerr error: cannot bind listener: Address already in use\\n\nexit 1\n> " +
           second + "\n",
       "Port 8575 on this computer is busy or blocked: error: cannot bind listener: Address "
       "already in use",
       {first}},
      {"> " + first + "\n> " + second + "\nerr T\nexit 1\n",
       "Port 8574 on this computer is busy or blocked: T",
       {first, second}},
  };
  for (const Case& c : cases) {
    // The record grows from run to run; without this the second case would also see the two calls
    // of the first.
    fake.clear_calls();
    fake.play(c.scenario);
    const Status st = adb_forward(adb(), "R58M", 2);
    EXPECT_EQ(st.ok(), c.error.empty()) << st.error();
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(fake.calls(), c.calls);
  }
}

TEST_F(AdbRun, ModelAndBattery) {
  // Phone B prints a usable model and level but exits with 1 and 255, so neither value may be
  // taken.
  fake.play(
      "> -s R58M shell getprop ro.product.model\nout  Pixel 7 \\r\\n\n"
      "> -s R58M shell dumpsys battery\nout Current Battery Service state:\\n  level: 85\\n\n"
      "> -s B shell getprop ro.product.model\nout Pixel\nexit 1\n"
      "> -s B shell dumpsys battery\nout level: 5\nexit 255\n");
  EXPECT_EQ(adb_model(adb(), "R58M"), "Pixel 7");
  EXPECT_EQ(adb_battery(adb(), "R58M"), 85);
  EXPECT_EQ(adb_model(adb(), "B"), std::nullopt);
  EXPECT_EQ(adb_battery(adb(), "B"), std::nullopt);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                              "-s R58M shell getprop ro.product.model",
                              "-s R58M shell dumpsys battery",
                              "-s B shell getprop ro.product.model",
                              "-s B shell dumpsys battery",
                          }));
}

TEST_F(AdbRun, LinkBroadcastCommandLine) {
  fake.play(
      "> -s * shell am broadcast -f 32 -a com.quenlix.studio.OBS_LINK -n "
      "com.quenlix.app/com.quenlix.studio.ObsLinkReceiver --es link * --ei phone * --es os "
      "windows\nerr Error: Activity not started\nexit 1\n");
  send_obs_link(adb(), "R58M", 2);  // a failure leaves no trace
  // Slot 7 gives port 8555 + 70 = 8625, and the phone number counts from one, so it is 8.
  send_obs_link(adb(), "emulator-5554", 7);
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{
                "-s R58M shell am broadcast -f 32 -a com.quenlix.studio.OBS_LINK -n "
                "com.quenlix.app/com.quenlix.studio.ObsLinkReceiver --es link "
                "http://127.0.0.1:8575/ --ei phone 3 --es os windows",
                "-s emulator-5554 shell am broadcast -f 32 -a com.quenlix.studio.OBS_LINK -n "
                "com.quenlix.app/com.quenlix.studio.ObsLinkReceiver --es link "
                "http://127.0.0.1:8625/ --ei phone 8 --es os windows",
            }));
}

TEST_F(AdbRun, SerialIsOneArgumentWhateverItHolds) {
  // The answer "x" is no forward line, hence the false result. The recorded call matters more: a
  // shell would have split the serial at the semicolon and run $(x), whereas here its characters
  // arrive unchanged.
  fake.play("> -s * forward --list\nout x\n");
  EXPECT_FALSE(forwards_present(adb(), "a;b $(x)", 0));
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"-s a;b $(x) forward --list"});
}

// A port that was free a moment ago (the kernel picks it).
int free_loopback_port() {
  // The port in the zeroed address is 0, which asks the kernel to choose a free one. getsockname
  // then reads the choice back, and closing the socket frees the port for the adb server.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // In and out value: getsockname needs the size of the buffer on entry.
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Debian's adb with its own server on a private port and a private home: no phone is there,
// so the list is empty, and starting the server (which stays behind) does not hold the run.
TEST(RealAdb, StartServerAndDevicesWithoutPhones) {
  const std::filesystem::path adb = "/usr/bin/adb";
  // Skips before a folder is made or the environment is changed.
  if (!std::filesystem::exists(adb)) GTEST_SKIP() << "Debian's adb is not installed";
  // Declared before the environment guards, which are therefore destroyed while the folder still
  // exists.
  TempDir home;
  const std::string port = std::to_string(free_loopback_port());
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv tmp_env("TMPDIR", home.path().string());
  // adb takes its server port from this variable. With it, the test neither talks to nor kills a
  // server the user already has running.
  ScopedEnv port_env("ANDROID_ADB_SERVER_PORT", port);

  const auto start = std::chrono::steady_clock::now();
  Result<std::string> started = run_adb(adb, {"start-server"});
  EXPECT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(adb_devices(adb).empty());
  EXPECT_FALSE(forwards_present(adb, "no-such-phone", 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));

  (void)run_adb(adb, {"kill-server"});
  // Should kill-server not have reached it, the server is still ours to end.
  platform::end_processes_matching("tcp:" + port + " fork-server");
}

}  // namespace
}  // namespace quenlix
