#pragma once
// The part of the application that does not depend on the backend: managed state, plugins,
// hooks, and the answering of page calls (permission table, framework commands, the
// application's dispatcher). The Qt layer and the headless twin derive from it.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/app.h"

namespace quenlix::framework {

struct Builder::Parts {
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler handler;
  SetupHook setup;
  WindowEventHook window_hook;
};

class Core {
 public:
  Core(Builder::Parts parts, AppContext context);
  virtual ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const AppContext& context() const { return context_; }

  // Backend operations (see AppHandle for their thread rules).
  virtual void send_event(const std::string& event, const std::string& payload_json) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  virtual void post(std::function<void()> task) = 0;
  virtual int run(RunEventCallback on_run_event) = 0;
  virtual Headless* headless() { return nullptr; }

  // Answers one page call from the window `label`: the result as JSON text, or the rejection
  // text. UI thread.
  Result<std::string> invoke(AppHandle& app, std::string_view label, std::string_view command,
                             std::string_view args_json);

  // Plugins' init, then the setup hook. UI thread, once.
  Status start(AppHandle& app);
  void window_event(Window& window, WindowEvent& event);

  void* find_state(std::type_index type) const;
  Plugin* find_plugin(std::type_index type) const;
  const std::vector<std::shared_ptr<Plugin>>& plugins() const { return parts_.plugins; }

 private:
  Result<std::string> framework_command(AppHandle& app, std::string_view label,
                                        std::string_view command, const nlohmann::json& args);
  Builder::Parts parts_;
  AppContext context_;
  std::atomic<long long> next_listener_{1};
};

// Rejection texts of the script interface.
std::string unknown_command_text(std::string_view command);
std::string not_allowed_text(std::string_view command, std::string_view label);
std::string not_offered_text(std::string_view command);

// The headless backend, for Builder::build_headless.
Result<std::shared_ptr<Core>> make_headless_core(Builder::Parts parts, AppContext context);
// The Qt backend, for Builder::build.
Result<std::shared_ptr<Core>> make_qt_core(Builder::Parts parts, AppContext context);

}  // namespace quenlix::framework
