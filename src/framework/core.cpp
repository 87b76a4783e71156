#include "framework/core.h"

#include <exception>
#include <iostream>

namespace quenlix::framework {

using nlohmann::json;

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The part after "plugin:" split at "|": {"event", "listen"}.
std::pair<std::string_view, std::string_view> split_command(std::string_view command) {
  // The caller must have checked the prefix, since substr throws when the command is shorter than
  // it. Both returned views point into the caller's text. Without a bar the name stays empty,
  // which framework_command ends up rejecting.
  std::string_view rest = command.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, bar), rest.substr(bar + 1)};
}

Result<std::string> string_arg(const json& args, const char* key, std::string_view command) {
  auto it = args.find(key);
  // A missing argument and one of another type, such as a number, get the same rejection.
  if (it == args.end() || !it->is_string()) {
    return fail("Command \"" + std::string(command) + "\" needs the text argument \"" + key +
                "\".");
  }
  return it->get<std::string>();
}

}  // namespace

std::string unknown_command_text(std::string_view command) {
  return "Unknown command \"" + std::string(command) + "\": this application has no such command.";
}

std::string not_allowed_text(std::string_view command, std::string_view label) {
  return "Command \"" + std::string(command) + "\" is not allowed for the window \"" +
         std::string(label) + "\" by the page permissions.";
}

std::string not_offered_text(std::string_view command) {
  return "Command \"" + std::string(command) +
         "\" is allowed but this application does not offer it.";
}

Core::Core(Builder::Parts parts, AppContext context)
    : parts_(std::move(parts)), context_(std::move(context)) {}

Core::~Core() = default;

void* Core::find_state(std::type_index type) const {
  auto it = parts_.states.find(type);
  // The pointer is borrowed: the map keeps ownership, and null means no value of this type was
  // registered.
  return it == parts_.states.end() ? nullptr : it->second.get();
}

Plugin* Core::find_plugin(std::type_index type) const {
  for (const auto& p : parts_.plugins) {
    const Plugin& plugin = *p;
    if (std::type_index(typeid(plugin)) == type) return p.get();
  }
  return nullptr;
}

Status Core::start(AppHandle& app) {
  for (const auto& p : parts_.plugins) {
    // Plugins start in the order they were added. The first failure ends the start, so later
    // plugins and the setup hook do not run.
    Status s = p->init(app);
    if (!s) return fail("plugin " + p->name() + ": " + s.error());
  }
  if (parts_.setup) return parts_.setup(app);
  return success();
}

void Core::window_event(Window& window, WindowEvent& event) {
  if (parts_.window_hook) parts_.window_hook(window, event);
}

Result<std::string> Core::invoke(AppHandle& app, std::string_view label,
                                 std::string_view command, std::string_view args_json) {
  const bool framework = command.substr(0, kPluginPrefix.size()) == kPluginPrefix;
  // The permission check comes before the arguments are parsed, so a refused window gets the same
  // text whatever it sent. Commands without the prefix skip the table.
  if (framework && !context_.permissions.allows(command, label)) {
    return fail(not_allowed_text(command, label));
  }
  json args = json::object();
  if (!args_json.empty()) {
    try {
      args = json::parse(args_json);
    } catch (const std::exception& e) {
      return fail("The arguments of \"" + std::string(command) +
                  "\" could not be read as JSON: " + e.what());
    }
    // Empty text and a JSON null both count as no arguments, so handlers receive an object in
    // every case.
    if (args.is_null()) args = json::object();
    if (!args.is_object()) {
      return fail("The arguments of \"" + std::string(command) + "\" must be a JSON object.");
    }
  }
  // Exceptions from here on, from the handler or from a framework command, become a rejection of
  // this one call instead of leaving invoke.
  try {
    if (framework) return framework_command(app, label, command, args);
    if (!parts_.handler) return fail(unknown_command_text(command));
    std::optional<Result<std::string>> answer = parts_.handler(command, args, app);
    // An empty optional means the handler does not know the command, which is different from an
    // answer that holds an error; that one is passed on unchanged below.
    if (!answer) return fail(unknown_command_text(command));
    // A successful answer is promised to be JSON text, so a handler returning the bare word done
    // is rejected, while the quoted form passes.
    if (answer->ok() && !json::accept(answer->value())) {
      return fail("Command \"" + std::string(command) + "\" gave a result that is not JSON.");
    }
    return std::move(*answer);
  } catch (const std::exception& e) {
    return fail("Command \"" + std::string(command) + "\" failed: " + e.what());
  }
}

Result<std::string> Core::framework_command(AppHandle& app, std::string_view label,
                                            std::string_view command, const json& args) {
  auto [group, name] = split_command(command);
  if (group == "event") {
    if (name == "listen") {
      auto event = string_arg(args, "event", command);
      if (!event) return fail(event.error());
      // Listening only hands out a number, starting at 1; neither the event name nor the id is
      // stored here.
      return std::to_string(next_listener_++);
    }
    if (name == "unlisten") return std::string("null");
    if (name == "emit" || name == "emit_to") {
      auto event = string_arg(args, "event", command);
      if (!event) return fail(event.error());
      auto payload = args.find("payload");
      // An event without a payload is sent with the JSON text null, which passes the check in
      // emit.
      Status s = app.emit(*event, payload == args.end() ? "null" : payload->dump());
      if (!s) return fail(s.error());
      return std::string("null");
    }
  } else if (group == "app") {
    // Going through json adds the quotes and escapes, so version 0.1.1 is answered as "0.1.1" with
    // its quotes.
    if (name == "version") return json(context_.version).dump();
    if (name == "name") return json(context_.product_name).dump();
    if (name == "identifier") return json(context_.identifier).dump();
  } else if (group == "window") {
    // The explicit this is needed because the new local variable already hides the member function
    // inside its own initializer.
    auto window = this->window(label);
    if (!window) return fail("There is no window \"" + std::string(label) + "\".");
    if (name == "title") {
      // The title comes from the configuration, not from the live window. A label that is not
      // configured falls through to the final rejection.
      for (const auto& w : context_.windows) {
        if (w.label == label) return json(w.title).dump();
      }
    }
    if (name == "is_visible" || name == "is_minimized") {
      Result<bool> r = name == "is_visible" ? window->is_visible() : window->is_minimized();
      if (!r) return fail(r.error());
      return json(*r).dump();
    }
    if (name == "is_resizable") {
      for (const auto& w : context_.windows) {
        if (w.label == label) return json(w.resizable).dump();
      }
    }
  }
  // Unknown groups, unknown names and commands without a bar all end here, after having passed the
  // permission table.
  return fail(not_offered_text(command));
}

// AppHandle

Status AppHandle::emit(const std::string& event, const std::string& payload_json) const {
  // Checked before the backend sees the event, so text that is not JSON never reaches send_event.
  if (!json::accept(payload_json)) {
    return fail("The payload of the event \"" + event + "\" is not JSON.");
  }
  core_->send_event(event, payload_json);
  return success();
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  return core_->window(label);
}
void AppHandle::exit(int code) const { core_->exit(code); }
void AppHandle::restart() const { core_->restart(); }
void AppHandle::run_on_ui_thread(std::function<void()> task) const {
  core_->post(std::move(task));
}
const AppContext& AppHandle::context() const { return core_->context(); }
void* AppHandle::find_state(std::type_index type) const { return core_->find_state(type); }
Plugin* AppHandle::find_plugin(std::type_index type) const { return core_->find_plugin(type); }

// App

int App::run(RunEventCallback on_run_event) { return core_->run(std::move(on_run_event)); }
Headless* App::headless() const { return core_->headless(); }

// Builder

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// The destructor and the moves are defaulted here because Parts is complete in this file;
// destroying it needs the full type.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> value) {
  // One value is kept for each type: registering a second one replaces the first.
  parts_->states[type] = std::move(value);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  parts_->window_hook = std::move(hook);
  return *this;
}

Result<App> Builder::build_headless(AppContext context) {
  // The parts are moved out, so a builder is good for one build.
  auto core = make_headless_core(std::move(*parts_), std::move(context));
  if (!core) return fail(core.error());
  return App(std::move(*core));
}

Result<App> Builder::build(AppContext context) {
  auto core = make_qt_core(std::move(*parts_), std::move(context));
  if (!core) return fail(core.error());
  return App(std::move(*core));
}

}  // namespace quenlix::framework
