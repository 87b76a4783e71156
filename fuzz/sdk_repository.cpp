// The SDK repository list as a download server may send it: whatever the text, reading it
// ends, and an archive taken from it has a plain file name and a 40-digit checksum.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "linker/sdk_repository.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto archive = quenlix::platform_tools_archive(text, "linux");
  if (!archive) return 0;
  if (!quenlix::is_plain_zip_name(archive->file_name)) std::abort();
  if (archive->file_name.find('/') != std::string_view::npos) std::abort();
  if (archive->sha1.size() != 40 ||
      !std::all_of(archive->sha1.begin(), archive->sha1.end(),
                   [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); })) {
    std::abort();
  }
  return 0;
}
