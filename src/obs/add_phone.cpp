/*
 * Brings one phone's scene and browser source in OBS to the wanted state through a series of
 * blocking requests. obs_add_phone reads the canvas size and creates the scene if its name is
 * missing; then it either creates the source inside that scene and stops, or corrects an existing
 * source's settings and makes sure the scene holds it. The scene has to come first, because both
 * ways of placing the source name it. A failed request ends the run with its error, except the
 * refusal that tells that the scene lacks the source. Steps already done are not undone, but a
 * later run finds them and goes on from there.
 */
#include "obs/add_phone.h"

#include <algorithm>

namespace quenlix::obs {

using nlohmann::json;

namespace {

constexpr std::int64_t kNotFound = 600;

// A canvas side: the member when it is a non-negative integer, else the fallback.
std::int64_t side(const json& video, const char* key, std::int64_t fallback) {
  if (!video.is_object()) return fallback;
  const auto it = video.find(key);
  if (it == video.end() || !it->is_number_integer()) return fallback;
  // The library stores non-negative parsed integers as unsigned. One above INT64_MAX would turn
  // negative in the cast, so it gets the fallback, as do -1 and 1920.0.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : fallback;
  }
  const auto n = it->get<std::int64_t>();
  return n >= 0 ? n : fallback;
}

std::vector<std::string> names_in(const json& reply, const char* list, std::string_view key) {
  if (!reply.is_object()) return {};
  const auto it = reply.find(list);
  // A reply without the list counts as having no names, so the caller goes on to create the item.
  return it != reply.end() ? collect_names(*it, key) : std::vector<std::string>{};
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Equal as JSON values; a missing key equals nothing. The library's == holds 1920.0 equal to
// 1920, but a number with a fraction part is another value than an integer, so the kinds of
// number are compared first.
bool same_member(const json& current, const json& wanted, const char* key) {
  const auto it = current.find(key);
  if (it == current.end()) return false;
  const json& want = wanted.at(key);
  return it->is_number_float() == want.is_number_float() && *it == want;
}

}  // namespace

const char* add_outcome_word(AddOutcome outcome) {
  switch (outcome) {
    case AddOutcome::Added:
      return "added to OBS";
    case AddOutcome::Updated:
      return "updated in OBS";
    case AddOutcome::Unchanged:
      return "already in OBS";
  }
  return "";
}

std::string phone_scene_name(std::uint8_t phone) {
  return "Quenlix Phone " + std::to_string(phone);
}
std::string phone_source_name(std::uint8_t phone) {
  return "Quenlix Camera " + std::to_string(phone);
}

std::vector<std::string> collect_names(const json& array, std::string_view key) {
  // Anything but an array gives an empty list; a name that occurs twice is kept twice.
  std::vector<std::string> names;
  if (!array.is_array()) return names;
  for (const auto& element : array) {
    if (!element.is_object()) continue;
    const auto it = element.find(key);
    if (it != element.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  return names;
}

ObsResult<AddOutcome> obs_add_phone(ObsClient& client, std::uint8_t phone, const std::string& url) {
  const std::string scene = phone_scene_name(phone);
  const std::string source = phone_source_name(phone);

  auto video = obs_request(client, "GetVideoSettings", json::object());
  if (!video) return video.error();
  // Used both to create the source and to judge an existing one, so a setting added here also
  // needs its comparison in in_place below.
  const json wanted = {{"url", url},
                       {"width", side(*video, "baseWidth", 1920)},
                       {"height", side(*video, "baseHeight", 1080)},
                       {"reroute_audio", true}};

  auto scenes = obs_request(client, "GetSceneList", json::object());
  if (!scenes) return scenes.error();
  if (!contains(names_in(*scenes, "scenes", "sceneName"), scene)) {
    if (auto made = obs_request(client, "CreateScene", {{"sceneName", scene}}); !made)
      return made.error();
  }

  auto inputs = obs_request(client, "GetInputList", json::object());
  if (!inputs) return inputs.error();
  // The input list covers all of OBS, not this scene alone, so a source found here may still be
  // absent from the scene; the end of the function deals with that.
  if (!contains(names_in(*inputs, "inputs", "inputName"), source)) {
    auto made = obs_request(client, "CreateInput",
                            {{"sceneName", scene},
                             {"inputName", source},
                             {"inputKind", "browser_source"},
                             {"inputSettings", wanted},
                             {"sceneItemEnabled", true}});
    if (!made) return made.error();
    return AddOutcome::Added;
  }

  auto settings = obs_request(client, "GetInputSettings", {{"inputName", source}});
  if (!settings) return settings.error();
  // Stays empty when the reply holds no settings object; every comparison then fails and the
  // settings are written.
  json current = json::object();
  if (settings->is_object()) {
    const auto it = settings->find("inputSettings");
    if (it != settings->end() && it->is_object()) current = std::move(*it);
  }
  const auto audio = current.find("reroute_audio");
  const bool in_place = same_member(current, wanted, "url") &&
                        same_member(current, wanted, "width") &&
                        same_member(current, wanted, "height") && audio != current.end() &&
                        audio->is_boolean() && audio->get<bool>();
  AddOutcome outcome = AddOutcome::Unchanged;
  if (!in_place) {
    // With overlay, OBS merges these four settings into the source's own, so others the user has
    // set, such as custom CSS, survive.
    auto set = obs_request(client, "SetInputSettings",
                           {{"inputName", source}, {"inputSettings", wanted}, {"overlay", true}});
    if (!set) return set.error();
    outcome = AddOutcome::Updated;
  }

  auto item = obs_request(client, "GetSceneItemId", {{"sceneName", scene}, {"sourceName", source}});
  // The scene already holds the source, so the outcome of the settings step stands.
  if (item) return outcome;
  const auto* refused = item.error().refused();
  // Only this one refusal means that the item is missing. A lost connection or another code is
  // passed on, and nothing is placed.
  if (refused == nullptr || refused->code != kNotFound) return item.error();
  auto placed =
      obs_request(client, "CreateSceneItem",
                  {{"sceneName", scene}, {"sourceName", source}, {"sceneItemEnabled", true}});
  if (!placed) return placed.error();
  // Placing the source is a change too, even when its settings were already right.
  return AddOutcome::Updated;
}

}  // namespace quenlix::obs
