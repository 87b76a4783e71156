#pragma once
// The operating system's word in the window's status, by which the page picks its wording
// (where to get Apple's USB service, where else adb comes from): "linux" on this build,
// "windows" on the Windows build.

#include <string>

namespace quenlix::platform {

std::string system_word();

}  // namespace quenlix::platform
