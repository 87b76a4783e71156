// Entry names of a downloaded archive: whatever the name, the path kept for it stays inside
// the target folder, and reading it again gives the same path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "linker/adb_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)quenlix::is_directory_entry(name);
  const auto path = quenlix::enclosed_path(name);
  if (!path) return 0;
  if (path->is_absolute() || path->has_root_name() || path->has_root_directory()) std::abort();
  for (const auto& part : *path) {
    const std::string p = part.string();
    if (p.empty() || p == "." || p == ".." ||
        p.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      std::abort();
    }
  }
  if (quenlix::enclosed_path(path->generic_string()) != path) std::abort();
  (void)quenlix::is_program_file(*path);
  return 0;
}
