#include "platform/code_trust.h"

namespace quenlix::platform {

// This system has no check of signed Windows programs, so nothing downloaded passes.
Status verify_signed_code(const std::filesystem::path& file) {
  return fail("this system cannot check the signature of " + file.filename().string() +
              ", a Windows program");
}

}  // namespace quenlix::platform
