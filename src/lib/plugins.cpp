#include "lib/plugins.h"

#include <unistd.h>

#include <climits>
#include <utility>

#include "lib/paths.h"

namespace quenlix {

using framework::AppHandle;

namespace {

std::string working_folder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

SingleInstancePlugin::SingleInstancePlugin(Backend backend, std::vector<std::string> args,
                                           SecondInstanceCallback callback)
    : backend_(backend), args_(std::move(args)), callback_(std::move(callback)) {}

Result<bool> SingleInstancePlugin::before_ui(const framework::AppContext& context) {
  if (backend_ == Backend::Headless) return true;
  auto claim = framework::claim_single_instance(context.identifier,
                                                framework::SecondLaunch{args_, working_folder()});
  if (!claim) return fail(claim.error());
  if (!claim->first) return false;  // handed over to the running copy: this launch ends
  first_ = std::move(claim->first);
  return true;
}

Status SingleInstancePlugin::init(AppHandle& app) {
  app_ = unowned_handle(app);
  if (!first_) return success();
  return first_->listen([this](framework::SecondLaunch launch) { hand_over(launch); });
}

void SingleInstancePlugin::hand_over(const framework::SecondLaunch& launch) {
  if (app_ && callback_) callback_(*app_, launch.args, launch.cwd);
}

Result<bool> AutostartPlugin::before_ui(const framework::AppContext& context) {
  if (backend_ == Backend::Headless) {
    autostart_ = std::make_unique<framework::HeadlessAutostart>();
  } else {
    framework::AutostartOptions options;
    options.app_name = context.product_name;
    options.identifier = context.identifier;
    options.args = {kHiddenSwitch};
    autostart_ = std::make_unique<framework::DesktopAutostart>(std::move(options));
  }
  return true;
}

ClipboardPlugin::ClipboardPlugin(Backend backend) {
  if (backend == Backend::Headless) {
    clipboard_ = std::make_unique<framework::HeadlessClipboard>();
  } else {
    clipboard_ = std::make_unique<framework::QtClipboard>();
  }
}

RevealPlugin::RevealPlugin(Backend backend) {
  if (backend == Backend::Headless) {
    revealer_ = std::make_unique<framework::HeadlessRevealer>();
  } else {
    revealer_ = std::make_unique<framework::DesktopRevealer>();
  }
}

Status TrayPlugin::add(framework::TrayIconOptions options) {
  const std::string id = options.id;
  std::shared_ptr<framework::TrayIcon> icon;
  if (backend_ == Backend::Headless) {
    icon = std::make_shared<framework::HeadlessTrayIcon>(std::move(options));
  } else {
    auto made = framework::make_qt_tray_icon(std::move(options));
    if (!made) return fail(made.error());
    icon = std::move(*made);
  }
  std::lock_guard lock(mutex_);
  icons_[id] = std::move(icon);
  return success();
}

std::shared_ptr<framework::TrayIcon> TrayPlugin::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second;
}

AppHandle unowned_handle(const AppHandle& app) {
  return AppHandle(std::shared_ptr<framework::Core>(std::shared_ptr<void>(), &app.core()));
}

std::vector<std::shared_ptr<framework::Plugin>> shell_plugins(Backend backend,
                                                              std::vector<std::string> args,
                                                              SecondInstanceCallback callback) {
  return {
      std::make_shared<SingleInstancePlugin>(backend, std::move(args), std::move(callback)),
      std::make_shared<AutostartPlugin>(backend),
      std::make_shared<ClipboardPlugin>(backend),
      std::make_shared<RevealPlugin>(backend),
      std::make_shared<TrayPlugin>(backend),
  };
}

std::optional<CommandContext> command_context(const AppHandle& app) {
  auto* shared = app.state<Shared>();
  auto* autostart = app.plugin<AutostartPlugin>();
  auto* clipboard = app.plugin<ClipboardPlugin>();
  auto* reveal = app.plugin<RevealPlugin>();
  if (!shared || !autostart || !autostart->autostart() || !clipboard || !reveal) {
    return std::nullopt;
  }
  return CommandContext{*shared, *autostart->autostart(), clipboard->clipboard(),
                        reveal->revealer()};
}

Status make_tray_icon(const AppHandle& app, framework::TrayIconOptions options) {
  auto* trays = app.plugin<TrayPlugin>();
  if (!trays) return fail("The tray icon's keeper is not registered.");
  return trays->add(std::move(options));
}

std::shared_ptr<framework::TrayIcon> find_tray_icon(const AppHandle& app, const std::string& id) {
  auto* trays = app.plugin<TrayPlugin>();
  return trays ? trays->find(id) : nullptr;
}

}  // namespace quenlix
