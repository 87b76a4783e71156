#pragma once
// Start at login. On Linux desktops this is the freedesktop autostart entry
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop, which the session starts at login.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace quenlix::framework {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

struct AutostartOptions {
  std::string app_name;           // the entry's Name
  std::string identifier;         // the entry's file name without ".desktop"
  std::vector<std::string> args;  // given to the program at login, e.g. {"--hidden"}
  // The program to start; empty: this process's own executable.
  std::filesystem::path executable;
};

// The freedesktop autostart entry. Enabling writes the entry whole (a reader never sees half
// a file) and creates the autostart folder when needed; disabling removes it (a missing entry
// is already disabled); it is enabled while the entry exists.
class DesktopAutostart final : public Autostart {
 public:
  explicit DesktopAutostart(AutostartOptions options);
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

  // $XDG_CONFIG_HOME/autostart/<identifier>.desktop, or an error when no config folder is known.
  Result<std::filesystem::path> entry_path() const;
  // The entry's bytes for the given executable.
  std::string entry_text(const std::filesystem::path& executable) const;

 private:
  AutostartOptions options_;
};

// The Exec value of a desktop entry for an argument vector: each argument quoted when it holds
// a character the Exec rules reserve, and escaped for the desktop-file string syntax.
std::string desktop_exec_line(const std::vector<std::string>& argv);

// Records the state in memory, for tests of the application. Each operation can be made to
// fail with a given text.
class HeadlessAutostart final : public Autostart {
 public:
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

  bool enabled = false;
  std::string enable_error;   // non-empty: enable() fails with it, state unchanged
  std::string disable_error;  // the same for disable()
  std::string read_error;     // the same for is_enabled()
  int enable_calls = 0;
  int disable_calls = 0;
};

}  // namespace quenlix::framework
