#pragma once
// The plugins the application registers with Builder::plugin(), and the tray icons of an
// application. Each plugin offers its service to the application's commands through
// AppHandle::plugin<T>(); on the headless twin (Builder::build_headless) the services are the
// recording twins, unless a test hands in an implementation of its own.

#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/autostart.h"
#include "framework/clipboard.h"
#include "framework/reveal.h"
#include "framework/single_instance.h"
#include "framework/tray.h"
#include "framework/updater.h"

namespace quenlix::framework {

// One running copy per user (framework/single_instance.h), keyed by the context's identifier.
// A later launch hands its argument list (read from the system, program path first) and
// working folder to the running copy and ends with exit code 0 before any UI exists; the
// running copy's callback gets them on the UI thread.
class SingleInstancePlugin final : public Plugin {
 public:
  using Callback =
      std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstancePlugin(Callback callback);
  // For the headless twin: claims nothing; play_second_launch() plays a later launch.
  static std::shared_ptr<SingleInstancePlugin> headless(Callback callback);

  std::string name() const override { return "single-instance"; }
  Result<bool> before_ui(const AppContext& context) override;
  Status init(AppHandle& app) override;

  // Headless: what the running copy does when a later launch hands over.
  void play_second_launch(AppHandle& app, SecondLaunch launch);
  // Gives up being the running copy (before restart() starts the next one, say).
  void release();

 private:
  SingleInstancePlugin(Callback callback, bool headless);
  Callback callback_;
  bool headless_;
  std::unique_ptr<SingleInstance> instance_;
};

// Start at login: the freedesktop autostart entry named after the context's identifier, which
// starts this program with `args`.
class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> args,
                           std::shared_ptr<Autostart> implementation = nullptr);
  std::string name() const override { return "autostart"; }
  Status init(AppHandle& app) override;
  // Valid after init. UI thread.
  Autostart& autostart() { return *implementation_; }

 private:
  std::vector<std::string> args_;
  std::shared_ptr<Autostart> implementation_;
};

class ClipboardPlugin final : public Plugin {
 public:
  explicit ClipboardPlugin(std::shared_ptr<Clipboard> implementation = nullptr);
  std::string name() const override { return "clipboard"; }
  Status init(AppHandle& app) override;
  Clipboard& clipboard() { return *implementation_; }

 private:
  std::shared_ptr<Clipboard> implementation_;
};

class RevealPlugin final : public Plugin {
 public:
  explicit RevealPlugin(std::shared_ptr<Revealer> implementation = nullptr);
  std::string name() const override { return "reveal"; }
  Status init(AppHandle& app) override;
  Revealer& revealer() { return *implementation_; }

 private:
  std::shared_ptr<Revealer> implementation_;
};

// The updater's registration: its settings come from the context (endpoints, public key,
// install mode); the component that checks and installs comes with the updater.
class UpdaterPlugin final : public Plugin {
 public:
  // Tests hand in a factory of their own; the application uses the real component.
  explicit UpdaterPlugin(UpdaterFactory factory = make_updater);
  std::string name() const override { return "updater"; }
  Status init(AppHandle& app) override;
  // Valid after init.
  const UpdaterConfig& settings() const { return settings_; }
  Result<std::shared_ptr<Updater>> make(const AppHandle& app) const { return factory_(app); }

 private:
  UpdaterFactory factory_;
  UpdaterConfig settings_;
};

// Makes a tray icon the application keeps until the process ends (the Qt one, or the
// recording twin on the headless backend). UI thread.
Result<std::shared_ptr<TrayIcon>> make_tray_icon(AppHandle& app, TrayIconOptions options);
// A tray icon made by make_tray_icon, by id; null when there is none. Any thread.
std::shared_ptr<TrayIcon> tray_by_id(const AppHandle& app, const std::string& id);

}  // namespace quenlix::framework
