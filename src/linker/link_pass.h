#pragma once
// One pass of the cable link: the older helper's check, the iPhones, adb, the Android phones,
// the waiting message, and the publication into the shared state's link_state.

#include <filesystem>
#include <string>
#include <vector>

#include "linker/adb_discovery.h"
#include "linker/link_context.h"
#include "linker/shared.h"

namespace quenlix {

inline constexpr const char* kLegacyKey = "legacy";
inline constexpr const char* kLegacyRunningText =
    "The old Quenlix USB helper is running, so this app is waiting.";
// A file named like adb that this user may not run is said once per place: key + its path.
inline constexpr const char* kPassedOverAdbKey = "noexec:";
inline constexpr const char* kWaitingText =
    "Waiting for a phone: plug it in with a data USB cable and turn on USB debugging (Developer "
    "options).";

// "Passed over {path}: this user may not run it ({reason})."
std::string passed_over_adb_text(const PassedOverAdb& candidate);

// Runs one pass. Never fails as a whole: every failure ends up as a phone row, a state word or a
// log line. New slots are saved at slots_path.
void link_tick(Shared& shared, LinkContext& context, const std::filesystem::path& slots_path);

// The published phone list: the Android rows, then the iPhone rows, sorted stably by phone
// number with 0 (no slot) after every number.
std::vector<Phone> ordered_phones(std::vector<Phone> android, std::vector<Phone> iphone);

}  // namespace quenlix
