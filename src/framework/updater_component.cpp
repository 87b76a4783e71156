#include "framework/updater.h"

namespace quenlix::framework {

// Placeholder until the component that speaks to the update endpoint is in.
Result<std::shared_ptr<Updater>> make_updater(const AppHandle&) {
  return fail("Updater does not have any endpoints set.");
}

}  // namespace quenlix::framework
