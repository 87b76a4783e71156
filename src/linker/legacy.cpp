/*
 * Notices the older USB helper, removes it and manages the hold on its mutex. replace_legacy ends
 * the processes and deletes the files but leaves the mutex alone. The link pass takes that through
 * claim_legacy_mutex whenever shared.legacy_mutex is empty, so it also claims it again after
 * release_legacy_lock.
 */
#include "linker/legacy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "linker/shared.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace quenlix {
namespace {

// Gives no result back, so the removal of the files goes on whether or not a process was ended.
void end_legacy_processes() {
#ifdef _WIN32
  // Its exit code and output tell nothing useful; the next link pass shows whether it ran.
  (void)platform::run_process("powershell", legacy_powershell_arguments());
#else
  platform::end_processes_matching(kLegacyScriptName);
#endif
}

}  // namespace

std::vector<std::filesystem::path> legacy_startup_shortcuts() {
  std::vector<std::filesystem::path> paths;
  if (std::optional<std::filesystem::path> roaming = platform::roaming_app_data()) {
    paths.push_back(*roaming / kLegacyShortcutPath);
  }
  return paths;
}

bool legacy_shortcut_exists() {
  for (const std::filesystem::path& path : legacy_startup_shortcuts()) {
    std::error_code ec;
    // A path that cannot be examined counts as absent here instead of throwing.
    if (std::filesystem::exists(path, ec)) return true;
  }
  return false;
}

LegacyClaim claim_legacy_mutex() {
  LegacyClaim claim;
  claim.mutex = platform::NamedMutex::try_create(kLegacyMutexName);
  // Null covers both a mutex held elsewhere and one that could not be created.
  claim.running = claim.mutex == nullptr;
  return claim;
}

Status remove_legacy_helper(const std::filesystem::path& dir) {
  end_legacy_processes();
  for (const std::filesystem::path& path : legacy_startup_shortcuts()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    if (::unlink(path.c_str()) != 0) {
      // Returning here leaves the helper's folder in place.
      return fail("Could not remove " + path.string() + ": " + std::strerror(errno));
    }
  }
  // A folder that cannot be fully deleted does not fail the removal.
  std::error_code ignored;
  std::filesystem::remove_all(dir / kLegacyFolderName, ignored);
  return success();
}

void release_legacy_lock(Shared& shared) {
  // The link pass tests and fills this pointer under the same mutex.
  std::lock_guard lock(shared.legacy_mutex_mutex);
  shared.legacy_mutex.reset();
}

Status replace_legacy(Shared& shared) {
  Status st = remove_legacy_helper(shared.dir);
  shared.logger.log(st.ok() ? "Replaced the old Quenlix USB helper: stopped it and removed its "
                              "start at login."
                            : st.error());
  return st;
}

std::vector<std::string> legacy_powershell_arguments() {
  return {"-NoProfile", "-Command",
          "Get-CimInstance Win32_Process -Filter \"CommandLine like '%quenlix-usb.ps1%'\" | "
          "Invoke-CimMethod -MethodName Terminate | Out-Null"};
}

}  // namespace quenlix
