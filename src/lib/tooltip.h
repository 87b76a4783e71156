#pragma once
// The tray icon's tooltip, which tells at a glance how the cable link stands.

#include <string>

#include "linker/shared.h"

namespace quenlix {

// The tooltip before the first status pass.
inline constexpr const char* kTrayTitle = "Quenlix for OBS";

// The first matching text wins: the older helper running, then the count of linked phones,
// then whether adb or usbmuxd is usable, else the hint that adb is needed.
std::string tray_tooltip(const Snapshot& snapshot);

}  // namespace quenlix
