#pragma once
// What the OBS link keeps in the shared state: its status for the window, each phone number's
// last add result, the queued add requests and the obs_auto flag.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace quenlix {

// One of "closed", "notfound", "noplugin", "off", "off_open", "badpassword", "error",
// "connected".
struct ObsStatus {
  std::string state = "closed";
  std::optional<std::string> version;  // only in "connected"
  std::optional<std::string> message;  // only in "error"
  bool auto_ = true;                   // JSON key "auto": a copy of obs_auto

  bool operator==(const ObsStatus&) const = default;
};

// The last add attempt for one phone number: "in_obs" or "error" (with OBS's refusal).
struct PhoneObs {
  std::string state;
  std::optional<std::string> message;

  bool operator==(const PhoneObs&) const = default;
};

struct ObsLinkState {
  std::mutex status_mutex;
  ObsStatus status;
  std::mutex phone_obs_mutex;
  std::map<std::uint8_t, PhoneObs> phone_obs;
  std::mutex add_requests_mutex;
  std::set<std::uint8_t> add_requests;
  std::atomic<bool> obs_auto{true};
};

inline constexpr const char* kSettingsFileName = "quenlix-desktop.json";

// "obs_auto" of the data folder's settings file when it is a JSON flag; true otherwise
// (missing, unreadable, not JSON, not an object; a byte-order mark is not skipped).
bool load_obs_auto(const std::filesystem::path& dir);

// The OBS link's state at start: status "closed" with auto = the flag, nothing queued.
// Built in place: the record holds locks and lives inside Shared for the whole run.
void new_obs_link_state(ObsLinkState& state, bool obs_auto);

nlohmann::ordered_json obs_status_json(const ObsStatus& status);
nlohmann::ordered_json phone_obs_json(const PhoneObs& obs);
std::string serialize_obs_status(const ObsStatus& status);
std::string serialize_phone_obs(const PhoneObs& obs);

}  // namespace quenlix
