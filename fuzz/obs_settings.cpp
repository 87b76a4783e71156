// OBS's WebSocket settings file: any bytes give none or a settings value, never a crash; the
// rewritten form reads back as what it holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "obs/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto config = quenlix::obs::parse_ws_config(in);
  if (!config) return 0;
  // What the file holds, written in the form OBS gets, reads back the same.
  const auto doc = nlohmann::json::parse(quenlix::skip_boms(in), nullptr, false);
  if (doc.is_discarded()) std::abort();
  if (quenlix::obs::parse_ws_config(quenlix::obs::ws_config_text(doc)) != config) std::abort();
  return 0;
}
