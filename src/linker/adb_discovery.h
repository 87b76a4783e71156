#pragma once
// Finding an adb executable already on the computer (search path, an Android SDK, a package
// manager's folder) or, last, the copy the application downloads into its data folder. The
// candidate list is built from the environment first and then tested in order; a candidate
// counts only when it is a file this user may run. The Windows rules are kept apart as pure
// functions so that they can be checked on any system.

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

// A candidate that is a file but not one this user may run, with the system's reason.
struct PassedOverAdb {
  std::filesystem::path path;
  std::string reason;
  bool operator==(const PassedOverAdb&) const = default;
};

struct AdbSearch {
  std::optional<std::filesystem::path> adb;
  std::vector<PassedOverAdb> passed_over;  // the candidates before it that could not run
};

// Whether the search would take this file: an existing file (links followed; a folder does
// not count) that this user may run. The reason when it is a file that may not run.
bool usable_adb(const std::filesystem::path& path, std::string* reason = nullptr);

// The first usable candidate, and the files passed over before it.
AdbSearch first_usable_file(const std::vector<std::filesystem::path>& candidates);

// The adb executable to use, or nullopt, with what was passed over. Never fails and logs
// nothing; the caller says what was passed over.
AdbSearch search_adb(const std::filesystem::path& data_dir);

// The adb executable to use, or nullopt.
std::optional<std::filesystem::path> find_adb(const std::filesystem::path& data_dir);

}  // namespace quenlix
