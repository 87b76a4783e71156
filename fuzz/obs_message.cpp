// Messages from OBS's WebSocket server: every rule the client applies to a parsed text frame
// copes with any JSON value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "obs/add_phone.h"
#include "obs/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace quenlix::obs;
  auto parsed = parse_obs_message(in);
  if (!parsed) return 0;
  nlohmann::json& message = *parsed;
  (void)is_op(message, 0);
  (void)is_op(message, 7);
  (void)hello_version(message);
  (void)identify_data(message, "pw").dump();
  (void)is_reply_to(message, "1");
  (void)collect_names(message, "sceneName");
  if (message.is_object() && message.contains("d")) (void)collect_names(message["d"], "inputName");
  const auto result = reply_result(std::move(message));
  if (!result) (void)obs_error_display(result.error());
  return 0;
}
