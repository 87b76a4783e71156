#include "obs/bounded_json.h"

namespace quenlix::obs {

using nlohmann::json;

namespace {

// True when arrays and objects open more than kMaxJsonDepth levels deep anywhere in the text,
// brackets inside strings not counted. One pass without recursion, so a text of nothing but
// "[" costs no more than reading it; the parser would otherwise build (or discard) every level.
bool nests_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

JsonRead parse_bounded_json(std::string_view text, json& out, std::string* error) {
  if (nests_too_deeply(text)) return JsonRead::TooDeep;
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    if (error != nullptr) *error = e.what();
    return JsonRead::NotJson;
  }
  out = std::move(value);
  return JsonRead::Ok;
}

}  // namespace quenlix::obs
