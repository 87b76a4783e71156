/*
 * Answers every request for a Qt core with a failed Result.
 */
#include "framework/core.h"

namespace quenlix::framework {

Result<std::shared_ptr<Core>> make_qt_core(Builder::Parts, AppContext) {
  return fail("the Qt web view layer is not built yet");
}

}  // namespace quenlix::framework
