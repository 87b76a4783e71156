/*
 * Derives the data folder's path and the hidden-start flag purely from the values passed in,
 * touching no files.
 */
#include "lib/paths.h"

#include <algorithm>

namespace quenlix {

std::filesystem::path data_dir(const std::optional<std::filesystem::path>& local_app_data) {
  return local_app_data.value_or(std::filesystem::path()) / kDataFolderName;
}

bool started_hidden(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kHiddenSwitch) != args.end();
}

}  // namespace quenlix
