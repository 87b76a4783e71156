#include "platform/code_trust.h"

namespace quenlix::platform {

// This system has no check of signed Windows programs, so nothing downloaded passes.
Status verify_signed_code(const std::filesystem::path&) {
  return fail("this system cannot check the signatures of Windows programs");
}

}  // namespace quenlix::platform
