/*
 * Hands out the updater by asking the registered UpdaterPlugin to make one; a missing plugin
 * becomes an error, not a null pointer.
 */
#include "framework/updater.h"

#include "framework/plugins.h"

namespace quenlix::framework {

Result<std::shared_ptr<Updater>> updater(const AppHandle& app) {
  const auto* plugin = app.plugin<UpdaterPlugin>();
  if (plugin == nullptr) return fail("The updater is not set up in this application.");
  return plugin->make(app);
}

}  // namespace quenlix::framework
