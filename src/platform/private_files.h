#pragma once
// Files only this user may touch, for a downloaded program that is about to run.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quenlix::platform {

// A new folder `parent`/<prefix><six random characters>, created 0700 (no one else may list or
// enter it). Fails with the operating system's error text.
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent,
                                                  std::string_view prefix);

// Creates `file`, which must not exist yet (nor be a symbolic link), as an executable of this
// user only (0700), writes `bytes` and flushes them to disk. On failure nothing is left behind.
Status write_new_executable(const std::filesystem::path& file, std::string_view bytes);

}  // namespace quenlix::platform
