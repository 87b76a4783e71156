/*
 * Turns starting at login on and off through a desktop entry file in the "autostart" folder below
 * the user's configuration folder. DesktopAutostart keeps no flag of its own: the presence of the
 * file is the state, and its three operations find it through entry_path. Enabling picks the
 * executable, renders the entry text with an escaped command line and passes it to
 * platform::replace_file. HeadlessAutostart touches no file; it keeps the state in its fields,
 * counts the calls that change it and returns the errors set in it.
 */
#include "framework/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "platform/known_folders.h"

namespace quenlix::framework {
namespace {

Result<std::filesystem::path> own_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating zero and cuts a long path without reporting it. A completely
  // filled buffer may hold a cut path and is refused, and the string is built from the returned
  // length.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    return fail(std::string("Could not find this program's own path: ") + std::strerror(errno));
  }
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

// Characters for which an Exec argument must be quoted (freedesktop desktop entry rules,
// "The Exec key").
bool needs_quotes(const std::string& arg) {
  // Without quotes an empty argument would vanish from the line.
  if (arg.empty()) return true;
  for (char c : arg) {
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr) return true;
  }
  return false;
}

}  // namespace

// Two layers of escaping apply in a fixed order: quoting for Exec first, then the escapes of the
// file format over that result, including the backslashes just added. So a$b becomes "a\$b" and
// then "a\\$b", a single backslash ends up as four, and 50% needs no quotes and becomes 50%%.
std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    std::string quoted;
    if (needs_quotes(arg)) {
      quoted += '"';
      for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
      }
      quoted += '"';
    } else {
      quoted = arg;
    }
    // Then the string-value escapes of the file format, and %% for a literal percent sign
    // (a lone % would be a field code).
    for (char c : quoted) {
      switch (c) {
        case '\\':
          line += "\\\\";
          break;
        case '\n':
          line += "\\n";
          break;
        case '\t':
          line += "\\t";
          break;
        case '\r':
          line += "\\r";
          break;
        case '%':
          line += "%%";
          break;
        default:
          line += c;
      }
    }
  }
  return line;
}

DesktopAutostart::DesktopAutostart(AutostartOptions options) : options_(std::move(options)) {}

Result<std::filesystem::path> DesktopAutostart::entry_path() const {
  auto config = platform::roaming_app_data();
  if (!config) {
    return fail(
        "Could not find the configuration folder for the start-at-login entry (neither "
        "XDG_CONFIG_HOME nor HOME is set).");
  }
  // The identifier names the file, so changing it would leave an earlier entry behind, out of
  // reach of disable.
  return *config / "autostart" / (options_.identifier + ".desktop");
}

std::string DesktopAutostart::entry_text(const std::filesystem::path& executable) const {
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  // Newlines in the name would break the line structure of the file.
  std::string name;
  for (char c : options_.app_name) name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         name +
         "\n"
         "Exec=" +
         desktop_exec_line(argv) +
         "\n"
         "Terminal=false\n"
         "StartupNotify=false\n";
}

Status DesktopAutostart::enable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  // A configured executable wins; otherwise the path of the running program is taken at this
  // moment. The entry stores that path, so a moved program needs another call.
  std::filesystem::path executable = options_.executable;
  if (executable.empty()) {
    auto own = own_executable();
    if (!own) return fail(own.error());
    executable = *own;
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  // The error code is tested, not the return value, because create_directories also returns false
  // when the folder already exists.
  if (ec) {
    return fail("Could not create the folder " + path->parent_path().string() + ": " +
                ec.message());
  }
  return platform::replace_file(*path, entry_text(executable));
}

Status DesktopAutostart::disable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  // An entry that is already gone counts as success, so disabling twice is fine.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail("Could not remove the start-at-login entry " + path->string() + ": " +
                std::strerror(errno));
  }
  return success();
}

Result<bool> DesktopAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  // A missing file gives false without an error, so a set error code means the lookup itself
  // failed. The content of the entry is not read.
  const bool exists = std::filesystem::exists(*path, ec);
  if (ec) {
    return fail("Could not look for the start-at-login entry " + path->string() + ": " +
                ec.message());
  }
  return exists;
}

Status HeadlessAutostart::enable() {
  // The count goes up before the error test, so failed calls are counted too, and a failure leaves
  // `enabled` as it was.
  ++enable_calls;
  if (!enable_error.empty()) return fail(enable_error);
  enabled = true;
  return success();
}

Status HeadlessAutostart::disable() {
  ++disable_calls;
  if (!disable_error.empty()) return fail(disable_error);
  enabled = false;
  return success();
}

Result<bool> HeadlessAutostart::is_enabled() {
  // A set read_error hides the stored state, and reads are not counted.
  if (!read_error.empty()) return fail(read_error);
  return enabled;
}

}  // namespace quenlix::framework
