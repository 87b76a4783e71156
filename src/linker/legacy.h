#pragma once
// The older USB helper (a PowerShell script started at login): noticing it through its named
// mutex and its start-at-login shortcut, removing it on request, and holding its mutex while
// this application runs so that the helper cannot start beside us.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/named_mutex.h"

namespace quenlix {

struct Shared;

// Under the roaming application-data folder; Windows takes the mixed separators as they are.
inline constexpr const char* kLegacyShortcutPath =
    "Microsoft/Windows/Start Menu/Programs/Startup/Quenlix USB.lnk";
inline constexpr const char* kLegacyMutexName = "Local\\QuenlixUsbHelper";
inline constexpr const char* kLegacyScriptName = "quenlix-usb.ps1";
inline constexpr const char* kLegacyFolderName = "usb-helper";

// The shortcut paths to look at: the one under the roaming folder, none when that is unknown.
std::vector<std::filesystem::path> legacy_startup_shortcuts();

// True when any of those paths exists (file or folder). Never fails.
bool legacy_shortcut_exists();

struct LegacyClaim {
  bool running = true;
  std::unique_ptr<platform::NamedMutex> mutex;  // ours from now on, when the helper does not run
};

// Tries to create and take the helper's named mutex. Held elsewhere, or not creatable: the
// helper counts as running. Called by the link pass under Shared::legacy_mutex_mutex.
LegacyClaim claim_legacy_mutex();

// Ends the helper's processes, deletes its shortcut and the usb-helper folder in `dir`. Only a
// shortcut that exists and cannot be deleted is an error: "Could not remove {path}: {why}".
Status remove_legacy_helper(const std::filesystem::path& dir);

// Closes the held mutex, if any. Safe from any thread.
void release_legacy_lock(Shared& shared);

// The body of the page command replace_legacy: remove_legacy_helper on the data folder, one
// log line either way; the error text is both the line and the rejection.
Status replace_legacy(Shared& shared);

// Windows: the PowerShell arguments that end every process whose command line names the
// helper's script (program "powershell").
std::vector<std::string> legacy_powershell_arguments();

}  // namespace quenlix
