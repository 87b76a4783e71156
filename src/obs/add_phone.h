#pragma once
// Puts a linked phone into OBS: its own scene holding a browser source that shows the phone's
// camera page at OBS's canvas size, with the page's sound routed into OBS. Only what is
// missing or different is changed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "obs/client.h"

namespace quenlix::obs {

enum class AddOutcome { Added, Updated, Unchanged };

// "added to OBS", "updated in OBS", "already in OBS".
const char* add_outcome_word(AddOutcome outcome);

std::string phone_scene_name(std::uint8_t phone);   // "Quenlix Phone {n}"
std::string phone_source_name(std::uint8_t phone);  // "Quenlix Camera {n}"

// The texts under the key in the array's elements, in order; other elements are skipped.
std::vector<std::string> collect_names(const nlohmann::json& array, std::string_view key);

ObsResult<AddOutcome> obs_add_phone(ObsClient& client, std::uint8_t phone, const std::string& url);

}  // namespace quenlix::obs
