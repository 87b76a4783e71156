#pragma once
// The user's known folders. On Linux they follow the XDG base directories: local application
// data is $XDG_DATA_HOME (~/.local/share), roaming application data is $XDG_CONFIG_HOME
// (~/.config), the profile is $HOME. Each is unknown (nullopt) when neither its variable nor
// HOME gives an absolute path.

#include <filesystem>
#include <optional>

namespace quenlix::platform {

std::optional<std::filesystem::path> local_app_data();
std::optional<std::filesystem::path> roaming_app_data();
std::optional<std::filesystem::path> profile_dir();

}  // namespace quenlix::platform
