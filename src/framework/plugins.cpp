/*
 * Sets up the application's services at start-up and keeps the process-wide list of tray icons.
 * The single-instance plugin works in two steps: before_ui() claims the identifier or hands this
 * launch over, and init() then listens on the claim it kept. The autostart, clipboard and reveal
 * plugins settle their implementation in init(): one handed in wins, otherwise the backend decides
 * between the headless and the desktop one. Without one handed in, their accessors dereference
 * null until init() has run.
 */
#include "framework/plugins.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "framework/core.h"
#include "platform/files.h"

namespace quenlix::framework {
namespace {

bool is_headless(AppHandle& app) {
  return app.core().headless() != nullptr;
}

// The process's own argument list, as the system keeps it.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto cmdline = platform::read_file("/proc/self/cmdline");
  if (!cmdline) return args;
  std::string_view rest = *cmdline;
  // Each argument ends with a NUL: "app\0-x\0" yields "app" and "-x". Two NULs in a row yield an
  // empty argument, which is kept, and a last piece without a NUL is taken whole.
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// Icons are only added here, and the shared pointers keep them alive. The key is a Core's address,
// which a later Core may get again once the first is freed, so one list can hold icons of several
// applications.
struct TrayRegistry {
  std::mutex mutex;
  std::map<const Core*, std::vector<std::shared_ptr<TrayIcon>>> icons;
};

// Never destroyed: the Qt icons must not be torn down after the Qt application is gone.
TrayRegistry& trays() {
  static TrayRegistry* registry = new TrayRegistry;
  return *registry;
}

}  // namespace

SingleInstancePlugin::SingleInstancePlugin(Callback callback)
    : SingleInstancePlugin(std::move(callback), false) {}

SingleInstancePlugin::SingleInstancePlugin(Callback callback, bool headless)
    : callback_(std::move(callback)), headless_(headless) {}

std::shared_ptr<SingleInstancePlugin> SingleInstancePlugin::headless(Callback callback) {
  return std::shared_ptr<SingleInstancePlugin>(new SingleInstancePlugin(std::move(callback), true));
}

Result<bool> SingleInstancePlugin::before_ui(const AppContext& context) {
  // instance_ stays null here, as it does after a hand-over, and init() takes that as nothing to
  // listen on.
  if (headless_) return true;
  SecondLaunch self{own_arguments(), {}};
  std::error_code ec;
  // With the error code overload a deleted working folder gives an empty cwd instead of an
  // exception.
  self.cwd = std::filesystem::current_path(ec).string();
  auto claim = claim_single_instance(context.identifier, self);
  if (!claim) return fail(claim.error());
  if (!claim->first) return false;  // handed over: this launch ends
  instance_ = std::move(claim->first);
  return true;
}

Status SingleInstancePlugin::init(AppHandle& app) {
  if (headless_ || !instance_) return success();
  // The listener gets its own copies of the callback and the handle, so it does not depend on this
  // plugin object.
  Callback callback = callback_;
  return instance_->listen([app, callback](SecondLaunch launch) mutable {
    if (callback) callback(app, std::move(launch.args), std::move(launch.cwd));
  });
}

void SingleInstancePlugin::play_second_launch(AppHandle& app, SecondLaunch launch) {
  if (callback_) callback_(app, std::move(launch.args), std::move(launch.cwd));
}

void SingleInstancePlugin::release() {
  instance_.reset();
}

AutostartPlugin::AutostartPlugin(std::vector<std::string> args,
                                 std::shared_ptr<Autostart> implementation)
    : args_(std::move(args)), implementation_(std::move(implementation)) {}

Status AutostartPlugin::init(AppHandle& app) {
  // args_ reach only the desktop implementation; one handed in has to bring its own.
  if (implementation_) return success();
  if (is_headless(app)) {
    implementation_ = std::make_shared<HeadlessAutostart>();
  } else {
    const AppContext& context = app.context();
    implementation_ = std::make_shared<DesktopAutostart>(
        AutostartOptions{context.product_name, context.identifier, args_, {}});
  }
  return success();
}

ClipboardPlugin::ClipboardPlugin(std::shared_ptr<Clipboard> implementation)
    : implementation_(std::move(implementation)) {}

Status ClipboardPlugin::init(AppHandle& app) {
  if (!implementation_) {
    // Both branches are spelled as the base pointer because the conditional operator needs a
    // common type.
    implementation_ = is_headless(app) ? std::shared_ptr<Clipboard>(new HeadlessClipboard)
                                       : std::shared_ptr<Clipboard>(new QtClipboard);
  }
  return success();
}

RevealPlugin::RevealPlugin(std::shared_ptr<Revealer> implementation)
    : implementation_(std::move(implementation)) {}

Status RevealPlugin::init(AppHandle& app) {
  if (!implementation_) {
    implementation_ = is_headless(app) ? std::shared_ptr<Revealer>(new HeadlessRevealer)
                                       : std::shared_ptr<Revealer>(new DesktopRevealer);
  }
  return success();
}

UpdaterPlugin::UpdaterPlugin(UpdaterFactory factory) : factory_(std::move(factory)) {}

Status UpdaterPlugin::init(AppHandle& app) {
  settings_ = app.context().updater;
  return success();
}

Result<std::shared_ptr<TrayIcon>> make_tray_icon(AppHandle& app, TrayIconOptions options) {
  std::shared_ptr<TrayIcon> icon;
  if (is_headless(app)) {
    icon = std::make_shared<HeadlessTrayIcon>(std::move(options));
  } else {
    auto made = make_qt_tray_icon(std::move(options));
    if (!made) return fail(made.error());
    icon = std::move(*made);
  }
  // Registered only once creation has succeeded, and the lock is not held while the icon is made.
  // A repeated id is accepted; tray_by_id() then finds the later icon.
  TrayRegistry& registry = trays();
  std::lock_guard lock(registry.mutex);
  registry.icons[&app.core()].push_back(icon);
  return icon;
}

std::shared_ptr<TrayIcon> tray_by_id(const AppHandle& app, const std::string& id) {
  TrayRegistry& registry = trays();
  std::lock_guard lock(registry.mutex);
  auto it = registry.icons.find(&app.core());
  if (it == registry.icons.end()) return nullptr;
  // The newest first: a test process makes many applications, one after another.
  for (auto icon = it->second.rbegin(); icon != it->second.rend(); ++icon) {
    // The pointer is copied under the lock, so the caller's icon stays valid after the lock is
    // released.
    if ((*icon)->id() == id) return *icon;
  }
  return nullptr;
}

}  // namespace quenlix::framework
