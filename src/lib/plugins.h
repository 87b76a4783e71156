#pragma once
// Where the shell meets the framework's plugins and tray icon: the plugins start-up registers
// (in its order: single instance, start at login launching with "--hidden", clipboard, reveal
// in folder, the tray icons' keeper), and how commands and the setup step reach them through
// the application handle. Desktop: the real services; headless: the recording twins, for
// tests.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/autostart.h"
#include "framework/clipboard.h"
#include "framework/reveal.h"
#include "framework/single_instance.h"
#include "framework/tray.h"
#include "lib/commands.h"

namespace quenlix {

enum class Backend { Desktop, Headless };

using SecondInstanceCallback = std::function<void(
    const framework::AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

// One running copy per user: a later launch hands its arguments and working folder to the
// running copy's callback and ends (before any window or thread exists). Headless: every
// launch is the first; a test plays a second launch with `hand_over`.
class SingleInstancePlugin final : public framework::Plugin {
 public:
  SingleInstancePlugin(Backend backend, std::vector<std::string> args,
                       SecondInstanceCallback callback);
  std::string name() const override { return "single-instance"; }
  Result<bool> before_ui(const framework::AppContext& context) override;
  Status init(framework::AppHandle& app) override;
  void hand_over(const framework::SecondLaunch& launch);

 private:
  Backend backend_;
  std::vector<std::string> args_;
  SecondInstanceCallback callback_;
  std::unique_ptr<framework::SingleInstance> first_;
  std::optional<framework::AppHandle> app_;
};

// Start at login with the entry launching this program with the one argument "--hidden".
class AutostartPlugin final : public framework::Plugin {
 public:
  explicit AutostartPlugin(Backend backend) : backend_(backend) {}
  std::string name() const override { return "autostart"; }
  Result<bool> before_ui(const framework::AppContext& context) override;
  // Null before the application is built.
  framework::Autostart* autostart() const { return autostart_.get(); }

 private:
  Backend backend_;
  std::unique_ptr<framework::Autostart> autostart_;
};

class ClipboardPlugin final : public framework::Plugin {
 public:
  explicit ClipboardPlugin(Backend backend);
  std::string name() const override { return "clipboard"; }
  framework::Clipboard& clipboard() const { return *clipboard_; }

 private:
  std::unique_ptr<framework::Clipboard> clipboard_;
};

class RevealPlugin final : public framework::Plugin {
 public:
  explicit RevealPlugin(Backend backend);
  std::string name() const override { return "reveal"; }
  framework::Revealer& revealer() const { return *revealer_; }

 private:
  std::unique_ptr<framework::Revealer> revealer_;
};

// Keeps the application's tray icons, by id, for the whole run. Safe from any thread.
class TrayPlugin final : public framework::Plugin {
 public:
  explicit TrayPlugin(Backend backend) : backend_(backend) {}
  std::string name() const override { return "tray"; }
  // UI thread. Fails when the icon cannot be made.
  Status add(framework::TrayIconOptions options);
  std::shared_ptr<framework::TrayIcon> find(const std::string& id) const;

 private:
  Backend backend_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<framework::TrayIcon>> icons_;
};

// A handle that does not keep the application alive, for callbacks the application itself
// keeps (its tray icon's handlers, say): an owning one there would make a cycle that is never
// freed.
framework::AppHandle unowned_handle(const framework::AppHandle& app);

// The plugins in start-up's order. `args` is the process's argument list.
std::vector<std::shared_ptr<framework::Plugin>> shell_plugins(Backend backend,
                                                              std::vector<std::string> args,
                                                              SecondInstanceCallback callback);

// The shared state and the plugins the commands use; nullopt when one is missing.
std::optional<CommandContext> command_context(const framework::AppHandle& app);

// Makes the tray icon; the framework keeps it.
Status make_tray_icon(const framework::AppHandle& app, framework::TrayIconOptions options);
// The tray icon with that id; null when there is none.
std::shared_ptr<framework::TrayIcon> find_tray_icon(const framework::AppHandle& app,
                                                    const std::string& id);

}  // namespace quenlix
