#pragma once
// Finding an adb executable already on the computer (search path, an Android SDK, a package
// manager's folder) or, last, the copy the application downloads into its data folder. The
// candidate list is built from the environment first and then tested in order; the Windows
// rules are kept apart as pure functions so that they can be checked on any system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlix {

enum class SearchRules {
  Windows,  // adb.exe; PATH split at ';' with double-quoted parts; WinGet, Scoop, Chocolatey
  Posix,    // adb; PATH split at ':'; the Windows-only places give nothing
};

#ifdef _WIN32
inline constexpr SearchRules kNativeSearchRules = SearchRules::Windows;
#else
inline constexpr SearchRules kNativeSearchRules = SearchRules::Posix;
#endif

// "adb.exe" or "adb".
const char* adb_file_name(SearchRules rules);

// One candidate per folder listed in a PATH-style value, in order: the folder joined with
// `file_name`. Empty parts name no folder and give nothing.
std::vector<std::filesystem::path> path_candidates(std::string_view value,
                                                   std::string_view file_name,
                                                   SearchRules rules = kNativeSearchRules);

// What the search looks at; nullopt for an unset variable or an unknown folder.
struct AdbSearchPlaces {
  std::optional<std::string> path, android_home, android_sdk_root;
  std::optional<std::filesystem::path> profile, local_app_data;
  std::filesystem::path data_dir;
};

// This process's environment and known folders, with the given data folder.
AdbSearchPlaces current_search_places(const std::filesystem::path& data_dir);

// Every candidate in the order it is tested. Lists the WinGet packages folder (Windows rules).
std::vector<std::filesystem::path> adb_candidates(const AdbSearchPlaces& places,
                                                  SearchRules rules = kNativeSearchRules);

// The first candidate that is an existing file (links followed; a folder does not count).
std::optional<std::filesystem::path> first_existing_file(
    const std::vector<std::filesystem::path>& candidates);

// The adb executable to use, or nullopt. Never fails and logs nothing.
std::optional<std::filesystem::path> find_adb(const std::filesystem::path& data_dir);

}  // namespace quenlix
