#pragma once
// The operating system's check of signed programs before downloaded code is used: on Windows
// the file's Authenticode signature must be valid and chain to a root the system trusts (the
// generic verification policy for signed files).

#include <filesystem>

#include "base/result.h"

namespace quenlix::platform {

// Succeeds only when the file passed the check; otherwise the reason.
Status verify_signed_code(const std::filesystem::path& file);

}  // namespace quenlix::platform
