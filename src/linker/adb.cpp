/*
 * Each phone operation builds an argument vector, hands it to run_adb and leaves the text that
 * comes back to a reader that does no I/O. run_adb settles whether a run failed. The queries turn
 * such a failure into an empty list, false or nullopt, so their callers can't tell it from a phone
 * that reported nothing, while adb_forward passes the error text on. Readers trim with
 * trim_unicode, so a carriage return or padding around a line doesn't spoil an exact comparison.
 */
#include "linker/adb.h"

#include "base/text.h"
#include "linker/slots.h"
#include "platform/process.h"

namespace quenlix {
namespace {

// The length of the Unicode white-space character at the start of `s`, or 0.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    // Decodes one three-byte UTF-8 sequence: E2 80 83 gives 0x2000 + 0 + 3 = 0x2003, an em space,
    // inside the range below. The lead byte is tested only in the next condition, so the value
    // means nothing before that.
    const unsigned cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if ((b(0) & 0xF0) == 0xE0 && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                                  cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// The length of the Unicode white-space character at the end of `s`, or 0.
size_t trailing_space(std::string_view s) {
  // Tries the last one, two and three bytes and accepts a length only when the whole tail is one
  // space character. The A0 that ends "à" (C3 A0) is therefore not cut off, which would leave
  // broken UTF-8.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

// Why a run was stopped, as the user reads it.
std::string stopped_text(const platform::ProcessOutput& run, std::chrono::milliseconds limit) {
  if (run.timed_out) {
    return "adb did not answer within " + std::to_string(limit.count() / 1000) +
           " seconds and was stopped";
  }
  return "adb wrote more than " + std::to_string(kAdbOutputLimit >> 20) + " MiB and was stopped";
}

std::string tcp(unsigned port) {
  return "tcp:" + std::to_string(port);
}

}  // namespace

// The result points into the caller's text, so that text has to outlive it. Text of nothing but
// white space comes back empty, and both loops stop there because the helpers return 0 for it.
std::string_view trim_unicode(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

AdbDeviceState AdbDeviceState::from_text(std::string_view state) {
  if (state == "device") return {AdbDeviceKind::Device, {}};
  if (state == "unauthorized") return {AdbDeviceKind::Unauthorized, {}};
  if (state == "offline") return {AdbDeviceKind::Offline, {}};
  if (state.starts_with("no permissions")) return {AdbDeviceKind::NoPermissions, {}};
  return {AdbDeviceKind::Other, std::string(state)};
}

Result<std::string> run_adb(const Adb& adb, const std::vector<std::string>& args) {
  Result<platform::ProcessOutput> run =
      platform::run_process(adb.exe, args, adb.time_limit, kAdbOutputLimit);
  if (!run.ok()) return fail(run.error());
  // Tested before the exit code, so that output cut short by a stop can't pass for a complete
  // answer.
  if (run->timed_out || run->too_much_output) {
    const std::string text = stopped_text(*run, adb.time_limit);
    if (adb.on_stopped) adb.on_stopped(text);
    return fail(text);
  }
  if (run->exit_code == 0) return utf8_lossy(run->out);
  const std::string err = utf8_lossy(run->err);
  const std::string_view trimmed = trim_unicode(err);
  // adb's output may run to megabytes, and the failure is quoted in log lines and on the page.
  if (!trimmed.empty()) return fail(clip(trimmed));
  // The decoded text is a temporary that lives until this whole statement ends, long enough for
  // the view that trim_unicode makes of it.
  return fail(clip(trim_unicode(utf8_lossy(run->out))));
}

std::optional<AdbDevice> parse_device_line(std::string_view line) {
  const size_t tab = line.find('\t');
  // The heading "List of devices attached" and blank lines have no tab, which is how parse_devices
  // drops them.
  if (tab == std::string_view::npos) return std::nullopt;
  return AdbDevice{std::string(trim_unicode(line.substr(0, tab))),
                   AdbDeviceState::from_text(trim_unicode(line.substr(tab + 1)))};
}

std::vector<AdbDevice> parse_devices(std::string_view output) {
  std::vector<AdbDevice> devices;
  for (std::string_view line : split_lines(output)) {
    if (std::optional<AdbDevice> d = parse_device_line(line)) devices.push_back(std::move(*d));
  }
  return devices;
}

std::vector<AdbDevice> adb_devices(const Adb& adb) {
  Result<std::string> out = run_adb(adb, {"devices"});
  return out.ok() ? parse_devices(*out) : std::vector<AdbDevice>{};
}

// Compares whole trimmed lines of the form "serial tcp:local tcp:remote", so a longer port or
// serial that merely contains the wanted one doesn't match. The two lines may come in any order,
// among the forwards of other phones.
bool forwards_listed(std::string_view output, std::string_view serial, std::uint8_t slot) {
  const std::string prefix = std::string(serial) + " ";
  const std::string camera = prefix + tcp(camera_port(slot)) + " " + tcp(8555);
  const std::string second = prefix + tcp(second_port(slot)) + " " + tcp(8554);
  bool has_camera = false, has_second = false;
  for (std::string_view line : split_lines(output)) {
    const std::string_view t = trim_unicode(line);
    has_camera = has_camera || t == camera;
    has_second = has_second || t == second;
  }
  return has_camera && has_second;
}

bool forwards_present(const Adb& adb, const std::string& serial, std::uint8_t slot) {
  Result<std::string> out = run_adb(adb, {"-s", serial, "forward", "--list"});
  return out.ok() && forwards_listed(*out, serial, slot);
}

// When the second forward fails, the first stays set up. forwards_present asks for both, so half a
// pair doesn't count as forwarded.
Status adb_forward(const Adb& adb, const std::string& serial, std::uint8_t slot) {
  const std::pair<std::uint16_t, unsigned> forwards[] = {{camera_port(slot), 8555},
                                                         {second_port(slot), 8554}};
  for (const auto& [local, remote] : forwards) {
    Result<std::string> out = run_adb(adb, {"-s", serial, "forward", tcp(local), tcp(remote)});
    if (!out.ok()) {
      return fail("Port " + std::to_string(local) +
                  " on this computer is busy or blocked: " + out.error());
    }
  }
  return success();
}

std::optional<std::string> parse_model(std::string_view output) {
  const std::string_view t = trim_unicode(output);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> adb_model(const Adb& adb, const std::string& serial) {
  Result<std::string> out = run_adb(adb, {"-s", serial, "shell", "getprop", "ro.product.model"});
  return out.ok() ? parse_model(*out) : std::nullopt;
}

// "level: 85" leaves "85", read as 8 and then 85. A minus sign, a trailing unit or an empty value
// gives nullopt.
std::optional<std::uint8_t> parse_battery(std::string_view output) {
  for (std::string_view line : split_lines(output)) {
    const std::string_view t = trim_unicode(line);
    if (!t.starts_with("level:")) continue;
    // Only the first level line counts, readable or not.
    std::string_view value = trim_unicode(t.substr(6));
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    unsigned level = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      level = level * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so level is at most 255 before the next multiplication and can't
      // overflow however many digits follow: "256" stops at its third digit.
      if (level > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(level);
  }
  return std::nullopt;
}

std::optional<std::uint8_t> adb_battery(const Adb& adb, const std::string& serial) {
  Result<std::string> out = run_adb(adb, {"-s", serial, "shell", "dumpsys", "battery"});
  return out.ok() ? parse_battery(*out) : std::nullopt;
}

// The call still blocks until adb ends or adb.time_limit passes, and a stopped run still reaches
// on_stopped through run_adb.
void send_obs_link(const Adb& adb, const std::string& serial, std::uint8_t slot) {
  (void)run_adb(adb, {"-s",
                      serial,
                      "shell",
                      "am",
                      "broadcast",
                      "-f",
                      "32",
                      "-a",
                      "com.quenlix.studio.OBS_LINK",
                      "-n",
                      "com.quenlix.app/com.quenlix.studio.ObsLinkReceiver",
                      "--es",
                      "link",
                      link_url(slot),
                      "--ei",
                      "phone",
                      std::to_string(phone_number(slot)),
                      "--es",
                      "os",
                      "windows"});
}

}  // namespace quenlix
