#pragma once
// The application's frame: start-up, the setup step with the tray icon and the worker threads,
// the window and tray handlers, and the run-event handler. The window is only a view: closing
// it hides it, and the application ends through the tray item "quit".

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "framework/tray.h"
#include "lib/plugins.h"
#include "linker/shared.h"

namespace quenlix {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kMainTray = "main";
inline constexpr const char* kOpenItem = "open";
inline constexpr const char* kQuitItem = "quit";
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

using ContextBuilder = std::function<Result<framework::AppContext>()>;

// The whole start-up, with the built-in configuration from `build_context`; returns the exit
// status when start-up fails or the event loop ends.
int run(const std::vector<std::string>& args, const ContextBuilder& build_context);

// What start-up registers with the framework, in its order, before the application is built.
// The bodies of the "cable-link", "obs" and "updates" threads; tests put their own in place.
struct WorkerBodies {
  std::function<void(framework::AppHandle app, Shared& shared)> cable_link;
  std::function<void(Shared& shared)> obs;
  std::function<void(framework::AppHandle app)> updates;
};
WorkerBodies real_worker_bodies();

framework::Builder make_builder(Shared& shared, bool hidden, Backend backend,
                                WorkerBodies workers = real_worker_bodies());

// The dispatcher of the page's commands (exact names; see lib/commands.h).
std::optional<Result<std::string>> invoke_handler(std::string_view name, const nlohmann::json& args,
                                                  framework::AppHandle& app);

// Once, on the UI thread, when the event loop is ready: the tray icon with its menu, the
// worker threads, the updater, and the window unless started hidden. Any failing step ends
// the setup.
Status setup_app(framework::AppHandle& app, Shared& shared, bool hidden,
                 const WorkerBodies& workers);

// The tray icon's options as the setup step makes them.
framework::TrayIconOptions main_tray_options(const framework::AppHandle& app);

void show_main_window(const framework::AppHandle& app);
void hide_on_close(framework::Window& window, framework::WindowEvent& event);
void tray_menu_handler(const framework::AppHandle& app, const std::string& item_id);
void tray_icon_handler(const framework::AppHandle& app, const framework::TrayIconEvent& event);
void on_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string cwd);
void on_run_event(Shared& shared, framework::AppHandle& app, const framework::RunEvent& event);

}  // namespace quenlix
