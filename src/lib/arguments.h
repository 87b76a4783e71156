#pragma once
// Decoding the page's command arguments. Only three keys are ever read; any other key in the
// arguments object is ignored. A missing key or a value of the wrong kind rejects the call with
// a text that names the command and the key, before the command's body runs.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quenlix {

// `phone`: a JSON number that is a whole number from 0 to 255.
Result<std::uint8_t> phone_argument(std::string_view command, const nlohmann::json& args);
// `on`: true or false.
Result<bool> on_argument(std::string_view command, const nlohmann::json& args);
// `text`: a JSON string.
Result<std::string> text_argument(std::string_view command, const nlohmann::json& args);

}  // namespace quenlix
