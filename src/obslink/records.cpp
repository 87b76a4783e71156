#include "obslink/records.h"

#include "base/text.h"
#include "platform/files.h"

namespace quenlix {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool load_obs_auto(const std::filesystem::path& dir) {
  const auto bytes = platform::read_file(dir / kSettingsFileName);
  if (!bytes || !is_utf8(*bytes)) return true;
  // A byte-order mark makes the file unreadable here (the parser would skip it on its own).
  if (skip_boms(*bytes).size() != bytes->size()) return true;
  const auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return true;
  const auto it = doc.find("obs_auto");
  return it != doc.end() && it->is_boolean() ? it->get<bool>() : true;
}

void new_obs_link_state(ObsLinkState& state, bool obs_auto) {
  state.status = ObsStatus{"closed", std::nullopt, std::nullopt, obs_auto};
  state.phone_obs.clear();
  state.add_requests.clear();
  state.obs_auto.store(obs_auto);
}

nlohmann::ordered_json obs_status_json(const ObsStatus& status) {
  nlohmann::ordered_json j;
  j["state"] = status.state;
  j["version"] = optional_text(status.version);
  j["message"] = optional_text(status.message);
  j["auto"] = status.auto_;
  return j;
}

nlohmann::ordered_json phone_obs_json(const PhoneObs& obs) {
  nlohmann::ordered_json j;
  j["state"] = obs.state;
  j["message"] = optional_text(obs.message);
  return j;
}

// Texts that are not valid UTF-8 (a path, an outside message) are written with U+FFFD rather
// than making the serializer throw.
std::string serialize_obs_status(const ObsStatus& status) {
  return obs_status_json(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string serialize_phone_obs(const PhoneObs& obs) {
  return phone_obs_json(obs).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quenlix
