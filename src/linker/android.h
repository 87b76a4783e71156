#pragma once
// The Android step of a link pass: adb's device list, a slot and two port forwards per ready
// phone, its model and battery, the link broadcast for a new link, and one row per listed phone.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "linker/link_context.h"
#include "linker/shared.h"

namespace quenlix {

inline constexpr const char* kUnauthorizedAdvice =
    "The phone is asking \"Allow USB debugging?\". Tick \"Always allow from this computer\" and "
    "tap Allow.";
inline constexpr const char* kOfflineAdvice =
    "Connecting\u2026 if this stays, unplug the cable and plug it back in.";
inline constexpr const char* kPermissionsAdvice =
    "Linux cannot open this phone yet: install your distro's android-udev-rules (or "
    "android-sdk-platform-tools-common), add yourself to the plugdev group, then replug.";

// The key of the line that says adb was stopped: it stays while adb keeps hanging, so the line
// is written once per spell, and leaves on the first Android step whose adb runs all ended.
inline constexpr const char* kAdbStoppedKey = "adb-stopped";

// A battery reading younger than this is used again instead of asking the phone.
inline constexpr std::chrono::seconds kBatteryMaxAge{60};

struct AndroidStep {
  std::vector<Phone> rows;  // in adb's list order
  std::size_t listed = 0;   // entries of adb's device list, every state counted
};

// Runs only when adb was found; `adb` is the executable in use.
AndroidStep link_android(Shared& shared, LinkContext& context, const std::filesystem::path& adb,
                         const std::filesystem::path& slots_path);

}  // namespace quenlix
