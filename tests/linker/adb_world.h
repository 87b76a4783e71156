#pragma once
// A link-pass test with the fake adb installed as `adb` on the test's PATH, a context whose
// monotonic clock the test moves, and readers of what happened since the last look: the log's
// new messages and the fake's new calls.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/fake_adb.h"
#include "linker/cable_fixture.h"
#include "linker/link_context.h"
#include "linker/link_pass.h"

namespace quenlix::test {

class AdbWorld {
 public:
  AdbWorld() : fake(QUENLIX_FAKE_ADB, env.root() / "fake") {
    install_adb(env.bin_dir());
    context.now = [this] { return std::chrono::steady_clock::time_point{} + elapsed; };
  }

  CableEnv env;
  FakeAdb fake;
  LinkContext context;
  std::chrono::milliseconds elapsed{0};

  void install_adb(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(fake.exe(), dir / "adb");
  }
  void remove_adb(const std::filesystem::path& dir) { std::filesystem::remove(dir / "adb"); }

  void pass() { link_tick(env.shared(), context, env.slots_file()); }

  Snapshot published() {
    std::lock_guard lock(env.shared().link_state_mutex);
    return env.shared().link_state;
  }

  // The log messages written since the last call, without usbmuxd's (no usbmuxd answers in
  // these tests; its own line is tested apart).
  std::vector<std::string> new_log() {
    std::vector<std::string> lines;
    for (std::string& line : since(env.log_messages(), log_seen_)) {
      if (!line.starts_with("No iPhone link: ")) lines.push_back(std::move(line));
    }
    return lines;
  }
  // The fake's calls since the last call, one argument vector per entry.
  std::vector<std::string> new_calls() { return since(fake.calls(), calls_seen_); }

  // A "devices" block of the scenario: the heading, one line per entry ("SERIAL\\tSTATE" in the
  // scenario's escapes), a blank last line, CRLF line ends.
  static std::string devices(const std::vector<std::string>& entries) {
    std::string block = "> devices\nout List of devices attached\\r\\n\n";
    for (const std::string& entry : entries) block += "out " + entry + "\\r\\n\n";
    return block + "out \\r\\n\n";
  }

  // The link broadcast's command line for the serial and slot.
  static std::string broadcast(const std::string& serial, int slot) {
    return "-s " + serial +
           " shell am broadcast -f 32 -a com.quenlix.studio.OBS_LINK -n "
           "com.quenlix.app/com.quenlix.studio.ObsLinkReceiver --es link http://127.0.0.1:" +
           std::to_string(8555 + 10 * slot) + "/ --ei phone " + std::to_string(slot + 1) +
           " --es os windows";
  }

 private:
  static std::vector<std::string> since(const std::vector<std::string>& all, std::size_t& seen) {
    std::vector<std::string> fresh(
        all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return fresh;
  }

  std::size_t log_seen_ = 0;
  std::size_t calls_seen_ = 0;
};

}  // namespace quenlix::test
