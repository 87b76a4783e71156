#pragma once
// The start-up rules that need no framework: where the data lives and whether to start hidden.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenlix {

inline constexpr const char* kDataFolderName = "Quenlix";
inline constexpr const char* kHiddenSwitch = "--hidden";

// "Quenlix" inside the local application-data folder, or the relative "Quenlix" when that
// folder is unknown. Nothing is created.
std::filesystem::path data_dir(const std::optional<std::filesystem::path>& local_app_data);

// True when some argument, the program path included, is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

}  // namespace quenlix
