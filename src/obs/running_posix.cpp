/*
 * Finds OBS by comparing each of the user's process executable names exactly, stopping at the
 * first match.
 */
#include "obs/running.h"
#include "platform/process.h"

namespace quenlix::obs {

bool obs_running() {
  for (int pid : platform::user_process_ids()) {
    if (platform::process_executable_name(pid) == kLinuxObsExecutable) return true;
  }
  return false;
}

}  // namespace quenlix::obs
