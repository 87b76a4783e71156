#pragma once
// JSON that OBS wrote (its WebSocket messages, its settings file), parsed with a bound on how
// deeply arrays and objects nest. The parser itself needs no stack per level, but copying,
// comparing and writing a value do, so a deep value from outside would end the process.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenlix::obs {

// Far above anything OBS sends or keeps (its replies nest a handful of levels).
inline constexpr int kMaxJsonDepth = 64;

enum class JsonRead { Ok, NotJson, TooDeep };

// One JSON value, white space around it allowed. On NotJson, `error` (when given) holds the
// parser's text; `out` is set only on Ok.
JsonRead parse_bounded_json(std::string_view text, nlohmann::json& out,
                            std::string* error = nullptr);

}  // namespace quenlix::obs
