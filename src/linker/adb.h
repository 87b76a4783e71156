#pragma once
// The one place that runs Android's adb: the runner, which turns a run into a text or an error
// text, and the operations built on it, each a fixed argument vector plus the reading of its
// output. The readers are separate pure functions so that captured output can be tested.
// Only the cable-link thread calls these; they keep nothing between calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quenlix {

// The state column of one line of "adb devices".
enum class AdbDeviceKind { Device, Unauthorized, Offline, NoPermissions, Other };

struct AdbDeviceState {
  AdbDeviceKind kind = AdbDeviceKind::Other;
  std::string text;  // Other only: adb's state text, trimmed

  // "device", "unauthorized", "offline", "no permissions…", anything else (exact, case-sensitive).
  static AdbDeviceState from_text(std::string_view trimmed);
  bool operator==(const AdbDeviceState&) const = default;
};

struct AdbDevice {
  std::string serial;
  AdbDeviceState state;
  bool operator==(const AdbDevice&) const = default;
};

// adb is waited for this long at most: a hung adb would otherwise hold the cable link forever.
inline constexpr std::chrono::milliseconds kAdbTimeLimit{60'000};
// adb is stopped once its two outputs together pass this size: "devices" with 8 phones is well
// under a kilobyte, and an adb that writes without end would otherwise fill the memory.
inline constexpr std::size_t kAdbOutputLimit = std::size_t{4} << 20;

// The adb executable in use and how its runs are held. Made from a path, it has the usual time
// limit and tells no one of a stop.
struct Adb {
  Adb(std::filesystem::path path) : exe(std::move(path)) {}

  std::filesystem::path exe;
  std::chrono::milliseconds time_limit = kAdbTimeLimit;
  // Called with the runner's text when a run was stopped at the time or the output limit: the
  // operations below turn every failure into a plain "nothing", and a stopped adb should not
  // go unnoticed.
  std::function<void(const std::string&)> on_stopped;
};

// Runs adb with the arguments. Exit code 0: its standard output, decoded as UTF-8 (bad bytes
// become U+FFFD), unchanged. Otherwise: the trimmed standard error, or the trimmed standard
// output when that is empty. Not startable: the system's error text. Stopped at the time or
// the output limit: a text that says so, which also goes to on_stopped.
Result<std::string> run_adb(const Adb& adb, const std::vector<std::string>& args);

// "devices": the listed phones in adb's order; empty when adb fails.
std::vector<AdbDevice> adb_devices(const Adb& adb);
// One line of that list: serial, a tab, the state; nothing for a line without a tab.
std::optional<AdbDevice> parse_device_line(std::string_view line);
std::vector<AdbDevice> parse_devices(std::string_view output);

// True when "forward --list" shows both forwards of this serial and slot.
bool forwards_present(const Adb& adb, const std::string& serial, std::uint8_t slot);
bool forwards_listed(std::string_view output, std::string_view serial, std::uint8_t slot);

// Forwards the camera port to the phone's 8555, then the second port to its 8554. The first
// failure ends it: "Port {local port} on this computer is busy or blocked: {adb's text}".
Status adb_forward(const Adb& adb, const std::string& serial, std::uint8_t slot);

// The phone's model (getprop ro.product.model), trimmed; nullopt when empty or adb fails.
std::optional<std::string> adb_model(const Adb& adb, const std::string& serial);
std::optional<std::string> parse_model(std::string_view output);

// The battery level from "dumpsys battery": the first "level:" line only, 0 to 255.
std::optional<std::uint8_t> adb_battery(const Adb& adb, const std::string& serial);
std::optional<std::uint8_t> parse_battery(std::string_view output);

// Tells the phone app its link address and phone number. Whatever happens is dropped.
void send_obs_link(const Adb& adb, const std::string& serial, std::uint8_t slot);

// Without leading and trailing Unicode white space (what adb's texts are trimmed of).
std::string_view trim_unicode(std::string_view text);

}  // namespace quenlix
