#pragma once
// Whether OBS Studio runs for this user.

#include <string>
#include <string_view>
#include <vector>

namespace quenlix::obs {

// Windows: `tasklist /FI "IMAGENAME eq obs64.exe" /NH` lists the 64-bit OBS when it runs.
std::vector<std::string> tasklist_args();
bool tasklist_shows_obs(std::string_view output_bytes);

// Linux: OBS Studio's executable is called obs.
inline constexpr const char* kLinuxObsExecutable = "obs";

bool obs_running();

}  // namespace quenlix::obs
