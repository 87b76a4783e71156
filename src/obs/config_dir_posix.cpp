#include "obs/settings.h"
#include "platform/known_folders.h"

namespace quenlix::obs {
namespace {

// OBS's own Linux builds come mostly as a Flatpak, whose sandbox points XDG_CONFIG_HOME at
// ~/.var/app/<app id>/config whatever the host's says.
constexpr const char* kFlatpakConfig = ".var/app/com.obsproject.Studio/config";

}  // namespace

std::vector<std::filesystem::path> obs_config_candidates() {
  std::vector<std::filesystem::path> dirs;
  if (const auto config = platform::roaming_app_data()) dirs.push_back(*config / "obs-studio");
  if (const auto home = platform::profile_dir())
    dirs.push_back(*home / kFlatpakConfig / "obs-studio");
  return dirs;
}

}  // namespace quenlix::obs
