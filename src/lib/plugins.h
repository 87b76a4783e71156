#pragma once
// Where the shell meets the framework's plugins and tray icon: the plugins start-up registers,
// in its order, and how commands and the setup step reach them through the application handle.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "lib/commands.h"

namespace quenlix {

// Desktop: the real services. Headless: the framework's recording twins, and no single-instance
// lock (a test plays a second launch instead).
enum class Backend { Desktop, Headless };

// Single instance (with `on_second_launch`), start at login (its entry launching this program
// with the one argument "--hidden"), clipboard, reveal in folder, the updater's registration.
std::vector<std::shared_ptr<framework::Plugin>> shell_plugins(
    Backend backend, framework::SingleInstancePlugin::Callback on_second_launch);

// The shared state and the plugins the commands use; nullopt when one is missing.
std::optional<CommandContext> command_context(const framework::AppHandle& app);

// A handle that does not keep the application alive, for callbacks the application itself
// keeps (its tray icon's handlers): an owning one there would make a cycle never freed.
framework::AppHandle unowned_handle(const framework::AppHandle& app);

}  // namespace quenlix
