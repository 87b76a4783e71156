/*
 * Works out the user's data, configuration and profile folders from environment variables alone,
 * read anew on each call; nothing here checks that a folder exists or creates it.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <string_view>

namespace quenlix::platform {
namespace {

// An empty value fails the '/' test as well, so it counts as unset.
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  // The XDG rules ignore relative values: they would depend on the working folder.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_or_home(const char* variable, std::string_view below_home) {
  if (auto dir = absolute_from_env(variable)) return dir;
  // With HOME=/home/u and XDG_DATA_HOME unset or relative, local_app_data() gives
  // /home/u/.local/share.
  if (auto home = absolute_from_env("HOME")) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> roaming_app_data() {
  return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> profile_dir() { return absolute_from_env("HOME"); }

}  // namespace quenlix::platform
