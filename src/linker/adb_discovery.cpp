/*
 * Turns the environment and known folders into an ordered list of places where adb may be, then
 * takes the first that is a file this user may run. current_search_places reads the environment,
 * adb_candidates builds the list from what it is given and first_usable_file tests it, so the
 * order of the list is the order of preference. Nothing is cached here: each search reads the
 * environment and the disk again.
 */
#include "linker/adb_discovery.h"

#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "platform/known_folders.h"

namespace quenlix {
namespace {

// A variable set to nothing gives an empty string, not nullopt. The copy matters because a later
// change to the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Windows: ';' separates, and a double-quoted stretch may hold ';' (the quotes are dropped).
std::vector<std::string> split_windows(std::string_view value) {
  // Starting with one part keeps back() valid from the first character on. "C:\a;b";D:\c gives
  // C:\a;b and D:\c, and an unclosed quote takes the rest of the value into one part.
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

std::vector<std::string> split_posix(std::string_view value) {
  std::vector<std::string> parts(1);
  for (char c : value) {
    if (c == ':')
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

}  // namespace

const char* adb_file_name(SearchRules rules) {
  return rules == SearchRules::Windows ? "adb.exe" : "adb";
}

std::vector<std::filesystem::path> path_candidates(std::string_view value,
                                                   std::string_view file_name, SearchRules rules) {
  std::vector<std::filesystem::path> candidates;
  for (const std::string& dir :
       rules == SearchRules::Windows ? split_windows(value) : split_posix(value)) {
    // An empty part would make the bare file name a candidate, found in whatever folder the
    // application happens to run in.
    if (dir.empty()) continue;
    candidates.push_back(std::filesystem::path(dir) / file_name);
  }
  return candidates;
}

AdbSearchPlaces current_search_places(const std::filesystem::path& data_dir) {
  return AdbSearchPlaces{env("PATH"),
                         env("ANDROID_HOME"),
                         env("ANDROID_SDK_ROOT"),
                         platform::profile_dir(),
                         platform::local_app_data(),
                         data_dir};
}

std::vector<std::filesystem::path> adb_candidates(const AdbSearchPlaces& places,
                                                  SearchRules rules) {
  const bool windows = rules == SearchRules::Windows;
  const std::string exe = adb_file_name(rules);
  std::vector<std::filesystem::path> c;
  if (places.path) c = path_candidates(*places.path, exe, rules);
  for (const auto& sdk : {places.android_home, places.android_sdk_root}) {
    if (sdk) c.push_back(std::filesystem::path(*sdk) / "platform-tools" / exe);
  }
  if (places.profile) {
    c.push_back(*places.profile / "Library/Android/sdk/platform-tools" / exe);
    c.push_back(*places.profile / "Android/Sdk/platform-tools" / exe);
  }
  if (places.local_app_data) {
    const std::filesystem::path& local = *places.local_app_data;
    c.push_back(local / "Android/Sdk/platform-tools" / exe);
    if (windows) {
      c.push_back(local / "Microsoft" / "WinGet" / "Links" / exe);
      std::error_code ec;
      const std::filesystem::path packages = local / "Microsoft" / "WinGet" / "Packages";
      // With the error_code forms a missing packages folder just means no rounds, and a read error
      // ends the loop with the candidates found so far, where the throwing forms would end the
      // whole search.
      for (auto it = std::filesystem::directory_iterator(packages, ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = utf8_lossy(it->path().filename().string());
        if (name.starts_with("Google.PlatformTools")) {
          c.push_back(it->path() / "platform-tools" / exe);
        }
      }
    }
  }
  if (windows) {
    if (places.profile) c.push_back(*places.profile / "scoop" / "shims" / exe);
    c.push_back("C:\\ProgramData\\chocolatey\\bin\\adb.exe");
  }
  // These two are listed under both rules; where they don't exist, usable_adb turns them down.
  c.push_back("/opt/homebrew/bin/adb");
  c.push_back("/usr/local/bin/adb");
  c.push_back(places.data_dir / "platform-tools" / exe);
  return c;
}

// The reason is written only for a file that may not run; a missing path or a folder returns false
// and leaves it untouched.
bool usable_adb(const std::filesystem::path& path, std::string* reason) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  // A file without execute permission would be taken, cached and then fail on every call.
  const Status runs = platform::may_execute(path);
  if (!runs && reason) *reason = runs.error();
  return runs.ok();
}

AdbSearch first_usable_file(const std::vector<std::filesystem::path>& candidates) {
  AdbSearch search;
  for (const std::filesystem::path& candidate : candidates) {
    // Fresh for each candidate: usable_adb doesn't clear it, and a reason left from an earlier
    // file would list a missing one as passed over.
    std::string reason;
    if (usable_adb(candidate, &reason)) {
      search.adb = candidate;
      break;
    }
    if (!reason.empty()) search.passed_over.push_back({candidate, reason});
  }
  return search;
}

AdbSearch search_adb(const std::filesystem::path& data_dir) {
  return first_usable_file(adb_candidates(current_search_places(data_dir)));
}

std::optional<std::filesystem::path> find_adb(const std::filesystem::path& data_dir) {
  return search_adb(data_dir).adb;
}

}  // namespace quenlix
