#pragma once
// The application builder, the handle that commands, hooks and worker threads use, the window
// and the run/window events. No Qt type appears here: the same API runs on the Qt web view
// (Builder::build) and on the headless twin that records what it is asked
// (Builder::build_headless, see framework/headless/headless.h).
//
// Plugins: derive from framework::Plugin and register an instance with Builder::plugin(). The
// framework calls, in registration order, before_ui() while the application is built (before
// any Qt object exists; returning false ends this launch with exit code 0, which is how a
// second launch hands over to the running copy), then init() on the UI thread once the Qt
// application exists and before the setup hook. A plugin keeps the AppHandle it gets in
// init(); AppHandle::run_on_ui_thread() reaches the UI thread from any thread, and
// AppHandle::plugin<T>() lets commands find a registered plugin by its type.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/context.h"

namespace quenlix::framework {

class AppHandle;
class Core;

// The one window's operations. UI thread; called from another thread, the call is carried
// to the UI thread and waited for.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
};

class WindowEvent {
 public:
  enum class Kind { CloseRequested, Focused, Unfocused, Destroyed };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // CloseRequested only: the window stays open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool prevented_ = false;
};

struct RunEvent {
  // Ready: the event loop runs and the setup hook has returned. ExitRequested: exit(code) was
  // asked for (not cancellable). Exit: the last event before the process ends.
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  int code = 0;
};

// The application's command dispatcher: nullopt declines the call (the framework answers the
// page that there is no such command); a value resolves the page's promise with that JSON
// text; an error rejects it with the text. Runs on the UI thread, one call at a time.
using CommandHandler = std::function<std::optional<Result<std::string>>(
    std::string_view name, const nlohmann::json& args, AppHandle& app)>;
using SetupHook = std::function<Status(AppHandle& app)>;
using WindowEventHook = std::function<void(Window& window, WindowEvent& event)>;
using RunEventCallback = std::function<void(AppHandle& app, const RunEvent& event)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // While the application is built, before any Qt object exists. False: this launch ends with
  // exit code 0 (the headless twin records that instead). An error fails the build.
  virtual Result<bool> before_ui(const AppContext&) { return true; }
  // UI thread, the Qt application exists, before the setup hook. An error ends the app.
  virtual Status init(AppHandle&) { return success(); }
};

// Copyable; cheap. Thread safety is stated per function.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Any thread. Sends the event to every page; listeners run on the UI thread in the order
  // the events were emitted. Fails when the payload is not JSON text.
  Status emit(const std::string& event, const std::string& payload_json) const;
  // Any thread. The window with that label; null when there is none.
  std::shared_ptr<Window> window(std::string_view label) const;
  // Any thread. Ends the event loop; the process ends with the code after the Exit event.
  void exit(int code) const;
  // Any thread. Ends like exit(0), then starts this program again with the same arguments.
  void restart() const;
  // Any thread. Runs the task on the UI thread, later (never inline).
  void run_on_ui_thread(std::function<void()> task) const;
  const AppContext& context() const;

  // Managed state registered with Builder::manage; null when no value of T is managed.
  template <typename T>
  T* state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  // A registered plugin of exactly this type; null when none is registered.
  template <typename T>
  T* plugin() const {
    return dynamic_cast<T*>(find_plugin(typeid(T)));
  }

  Core& core() const { return *core_; }

 private:
  void* find_state(std::type_index type) const;
  Plugin* find_plugin(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

class Headless;

class App {
 public:
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the plugins' init, the setup hook (an error ends the application with a message on
  // standard error and exit code 1), the Ready event, then the event loop. The Qt application
  // never returns from here: the process ends with the exit code after the Exit event. The
  // headless twin runs queued UI tasks until exit() and returns the code.
  int run(RunEventCallback on_run_event);
  // The recorder when built headless, else null.
  Headless* headless() const;

 private:
  std::shared_ptr<Core> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::shared_ptr<Plugin> plugin);
  // A value the caller keeps alive for the whole run (not owned).
  template <typename T>
  Builder& manage(T& value) {
    return manage_any(typeid(T), std::shared_ptr<void>(std::shared_ptr<void>(), &value));
  }
  // A value the application owns.
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);

  // The Qt application: main thread only, once per process. Runs the plugins' before_ui (a
  // false ends the process with exit code 0 here), creates the Qt application and the windows
  // of the context (hidden when so configured).
  Result<App> build(AppContext context);
  // The headless twin: no Qt object at all.
  Result<App> build_headless(AppContext context);

  struct Parts;

 private:
  Builder& manage_any(std::type_index type, std::shared_ptr<void> value);
  std::unique_ptr<Parts> parts_;
};

}  // namespace quenlix::framework
