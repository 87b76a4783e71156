// Decoding of outside bytes (adb output, settings files): the result is always valid UTF-8 and
// valid input comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = quenlix::utf8_lossy(in);
  if (!quenlix::is_utf8(out)) std::abort();
  if (quenlix::is_utf8(in) && out != in) std::abort();
  for (std::string_view line : quenlix::split_lines(out)) (void)quenlix::trim(line);
  return 0;
}
