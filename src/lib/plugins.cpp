/*
 * Builds the plugin list that start-up registers and gathers from an application handle what the
 * command bodies work on. command_context finds each plugin by its type, so the types listed in
 * shell_plugins and those asked for there must stay in step.
 */
#include "lib/plugins.h"

#include <utility>

#include "lib/paths.h"

namespace quenlix {

using framework::AppHandle;

std::vector<std::shared_ptr<framework::Plugin>> shell_plugins(
    Backend backend, framework::SingleInstancePlugin::Callback on_second_launch) {
  std::shared_ptr<framework::Plugin> single =
      backend == Backend::Headless
          ? framework::SingleInstancePlugin::headless(std::move(on_second_launch))
          : std::make_shared<framework::SingleInstancePlugin>(std::move(on_second_launch));
  return {
      std::move(single),
      std::make_shared<framework::AutostartPlugin>(std::vector<std::string>{kHiddenSwitch}),
      std::make_shared<framework::ClipboardPlugin>(),
      std::make_shared<framework::RevealPlugin>(),
      std::make_shared<framework::UpdaterPlugin>(),
  };
}

std::optional<CommandContext> command_context(const AppHandle& app) {
  auto* shared = app.state<Shared>();
  auto* autostart = app.plugin<framework::AutostartPlugin>();
  auto* clipboard = app.plugin<framework::ClipboardPlugin>();
  auto* reveal = app.plugin<framework::RevealPlugin>();
  if (!shared || !autostart || !clipboard || !reveal) return std::nullopt;
  return CommandContext{*shared, autostart->autostart(), clipboard->clipboard(), reveal->revealer(),
                        app};
}

AppHandle unowned_handle(const AppHandle& app) {
  // The aliasing constructor pairs an empty owner with the core's address, so the handle and its
  // copies hold no reference count. They must not be used once the core is gone.
  return AppHandle(std::shared_ptr<framework::Core>(std::shared_ptr<void>(), &app.core()));
}

}  // namespace quenlix
