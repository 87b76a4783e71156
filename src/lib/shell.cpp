#include "lib/shell.h"

#include <cstdio>
#include <utility>

#include "lib/link_events.h"
#include "lib/paths.h"
#include "lib/tooltip.h"
#include "linker/legacy.h"
#include "linker/link_loop.h"
#include "obslink/obs_link.h"
#include "platform/descriptors.h"
#include "platform/known_folders.h"
#include "platform/thread.h"
#include "updater/checks.h"
#include "updater/updates.h"

namespace quenlix {

using framework::AppHandle;

int run(const std::vector<std::string>& args, const ContextBuilder& build_context) {
  // Every relayed iPhone connection holds four descriptors; a burst of them must not leave the
  // link pass or the log without any. Failing to raise the limit leaves the usual one.
  (void)platform::raise_descriptor_limit();
  const std::filesystem::path dir = data_dir(platform::local_app_data());
  // Never freed: the worker threads keep their reference until the process ends.
  Shared& shared = *Shared::create(dir).release();
  const bool hidden = started_hidden(args);
  framework::Builder builder = make_builder(shared, hidden, Backend::Desktop);

  // The context is built on a thread of its own with a large stack (as the tables it builds
  // are big); start-up waits for it.
  std::optional<Result<framework::AppContext>> context;
  auto thread = platform::start_named_thread("app-context", kContextStackBytes,
                                             [&] { context.emplace(build_context()); });
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().c_str());
    return 101;
  }
  thread->join();
  if (!context || !context->ok()) {
    std::fprintf(stderr, "the built-in configuration could not be made: %s\n",
                 context ? context->error().c_str() : "no result");
    return 101;
  }

  auto app = builder.build(std::move(context->value()));
  if (!app) {
    std::fprintf(stderr, "error while building Quenlix for OBS: %s\n", app.error().c_str());
    return 1;
  }
  return app->run([&shared](AppHandle& handle, const framework::RunEvent& event) {
    on_run_event(shared, handle, event);
  });
}

WorkerBodies real_worker_bodies() {
  return {[](AppHandle app, Shared& shared) {
            // `events` lives in this body's frame, so the reference given to the loop is valid for
            // as long as the loop runs.
            WindowLinkEvents events(std::move(app));
            cable_link_main(shared, events);
          },
          [](Shared& shared) { obs_link_main(shared); }, updates_thread_entry};
}

framework::Builder make_builder(Shared& shared, bool hidden, Backend backend,
                                WorkerBodies workers) {
  framework::Builder builder;
  for (auto& plugin : shell_plugins(backend, on_second_instance)) {
    builder.plugin(std::move(plugin));
  }
  // command_context looks this state up by type; without it, invoke_handler would answer no
  // command at all.
  builder.manage(shared);
  builder.manage(std::make_shared<Updates>());
  builder.invoke_handler(invoke_handler);
  // The callback can run after this function has returned, so it keeps the flag and the thread
  // bodies by value. `shared` is held by reference and must outlive the application.
  builder.setup([&shared, hidden, workers = std::move(workers)](AppHandle& app) {
    return setup_app(app, shared, hidden, workers);
  });
  builder.on_window_event(hide_on_close);
  return builder;
}

std::optional<Result<std::string>> invoke_handler(std::string_view name, const nlohmann::json& args,
                                                  AppHandle& app) {
  auto context = command_context(app);
  // Missing state or a missing plugin looks the same to the framework as an unknown command name.
  if (!context) return std::nullopt;
  return dispatch_command(name, args, *context);
}

framework::TrayIconOptions main_tray_options(const AppHandle& app) {
  framework::TrayIconOptions options;
  options.id = kMainTray;
  options.tooltip = kTrayTitle;
  options.icon = app.context().icon_png;
  // Both enabled, without an accelerator; "open" first.
  options.menu.items = {{kOpenItem, "Open Quenlix for OBS", true, ""},
                        {kQuitItem, "Quit", true, ""}};
  // Leaves the left click to tray_icon_handler, which shows the window instead.
  options.menu_on_left_click = false;
  // The application keeps its tray icon, so the handlers must not keep the application.
  options.on_menu_event = [app = unowned_handle(app)](const std::string& id) {
    tray_menu_handler(app, id);
  };
  options.on_tray_event = [app = unowned_handle(app)](const framework::TrayIconEvent& e) {
    tray_icon_handler(app, e);
  };
  return options;
}

// The tray icon comes first, so a failure there returns before any thread is started. The detached
// threads outlive this call, so their lambdas copy the body and the application handle instead of
// referring to `workers` and `app`.
Status setup_app(AppHandle& app, Shared& shared, bool hidden, const WorkerBodies& workers) {
  // The framework keeps the icon for the whole run.
  if (auto tray = framework::make_tray_icon(app, main_tray_options(app)); !tray) {
    return fail(tray.error());
  }
  // The worker threads run until the process ends and are never joined.
  auto cable = platform::start_named_thread(
      "cable-link", 0, [body = workers.cable_link, app, &shared] { body(app, shared); });
  if (!cable) return fail(cable.error());
  cable->detach();
  auto obs =
      platform::start_named_thread("obs", 0, [body = workers.obs, &shared] { body(shared); });
  if (!obs) return fail(obs.error());
  obs->detach();
  // Only `updates` may be left empty, as it falls back to the real entry. The other two bodies are
  // called as they are, and calling an empty std::function throws.
  start_updater(app, workers.updates ? workers.updates : updates_thread_entry);
  // A hidden start differs only in this step: the tray icon and the workers are already in place,
  // and the window can be opened from the tray.
  if (!hidden) show_main_window(app);
  return success();
}

void show_main_window(const AppHandle& app) {
  auto window = app.window(kMainWindow);
  if (!window) return;
  // Each step is tried even when the one before failed.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void hide_on_close(framework::Window& window, framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEvent::Kind::CloseRequested) return;
  // The window has to survive the close request, because show_main_window later looks it up by
  // name and shows it again.
  event.prevent_close();
  (void)window.hide();
}

void tray_menu_handler(const AppHandle& app, const std::string& item_id) {
  if (item_id == kOpenItem) {
    show_main_window(app);
  } else if (item_id == kQuitItem) {
    app.exit(0);
  }
}

void tray_icon_handler(const AppHandle& app, const framework::TrayIconEvent& event) {
  // Acting only on the release of the left button keeps the press of the same click from showing
  // the window a second time.
  if (event.kind == framework::TrayIconEvent::Kind::Click &&
      event.button == framework::MouseButton::Left &&
      event.button_state == framework::MouseButtonState::Up) {
    show_main_window(app);
  }
}

void on_second_instance(AppHandle& app, std::vector<std::string>, std::string) {
  // The second launch's arguments are ignored, so even one started with "--hidden" brings this
  // window forward.
  show_main_window(app);
}

void on_run_event(Shared& shared, AppHandle&, const framework::RunEvent& event) {
  // Shared is never destroyed, so no destructor can be relied on to release the lock; it is done
  // explicitly on exit.
  if (event.kind == framework::RunEvent::Kind::Exit) release_legacy_lock(shared);
}

}  // namespace quenlix
