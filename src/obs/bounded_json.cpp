#include "obs/bounded_json.h"

namespace quenlix::obs {

using nlohmann::json;

JsonRead parse_bounded_json(std::string_view text, json& out, std::string* error) {
  bool too_deep = false;
  // The callback sees each array and object as it opens, with the number of levels around
  // it; dropping the deep ones keeps them out of the tree while the parse runs to its end.
  const json::parser_callback_t keep = [&too_deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start ||
         event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return !too_deep;
  };
  json value;
  try {
    value = json::parse(text, keep);
  } catch (const json::exception& e) {
    if (too_deep) return JsonRead::TooDeep;
    if (error != nullptr) *error = e.what();
    return JsonRead::NotJson;
  }
  if (too_deep) return JsonRead::TooDeep;
  out = std::move(value);
  return JsonRead::Ok;
}

}  // namespace quenlix::obs
