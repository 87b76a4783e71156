#pragma once
// The page's commands: a call by name with a JSON object of arguments, answered with compact
// JSON or rejected with a text the page may show unchanged. Runs on the UI thread, one call at a
// time, each to its end.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/app.h"
#include "linker/shared.h"

namespace quenlix {

namespace framework {
class Autostart;
class Clipboard;
class Revealer;
}  // namespace framework

// What the commands' bodies reach: the shared state, the plugins behind copy_text,
// reveal_log and start at login, and the application (the update commands).
struct CommandContext {
  Shared& shared;
  framework::Autostart& autostart;
  framework::Clipboard& clipboard;
  framework::Revealer& revealer;
  framework::AppHandle app;
};

// Runs the command `name` when it is one this application has (exact, case-sensitive match):
// the result's JSON text, or the rejection text. Nullopt for any other name, which the
// framework then answers itself.
std::optional<Result<std::string>> dispatch_command(std::string_view name,
                                                    const nlohmann::json& args,
                                                    CommandContext& context);

// The shell's own bodies, apart from argument decoding.
void obs_add(Shared& shared, std::uint8_t phone);
Result<bool> set_autostart(Shared& shared, framework::Autostart& autostart, bool on);
bool autostart_enabled(framework::Autostart& autostart);

inline constexpr const char* kAutostartOnLine = "Starts at login from now on (in the tray).";
inline constexpr const char* kAutostartOffLine = "No longer starts at login.";

}  // namespace quenlix
