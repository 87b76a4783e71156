// The Windows rule, kept OS-independent so that it is tested everywhere.
#include "base/text.h"
#include "obs/running.h"

namespace quenlix::obs {

std::vector<std::string> tasklist_args() {
  return {"/FI", "IMAGENAME eq obs64.exe", "/NH"};
}

// tasklist prints "INFO: No tasks are running..." when nothing matches; only the 64-bit
// executable name counts.
bool tasklist_shows_obs(std::string_view output_bytes) {
  return utf8_lossy(output_bytes).find("obs64.exe") != std::string::npos;
}

}  // namespace quenlix::obs
