/*
 * Builds the process-wide state record and turns it into the status the window shows. Creation
 * sets up the log, stores its path in link_state and seeds the OBS link from the settings in the
 * same folder. Reading goes the other way: snapshot() joins link_state, the log ring and the OBS
 * results into one copy, which serialize_snapshot() renders as JSON without needing a lock.
 */
#include "linker/shared.h"

#include "platform/named_mutex.h"

namespace quenlix {
namespace {

template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& v) {
  // Both branches build the JSON type explicitly, since the conditional needs one common type for
  // a value and null.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::unique_ptr<Shared> Shared::create(std::filesystem::path dir) {
  return create(std::move(dir), [] { return std::chrono::system_clock::now(); });
}

std::unique_ptr<Shared> Shared::create(std::filesystem::path dir, log::Logger::Clock clock) {
  const std::filesystem::path log_path = dir / kLogFileName;
  auto shared = std::make_unique<Shared>(dir, log::Logger::create(log_path, std::move(clock)));
  shared->link_state.log_file = log_path.string();
  new_obs_link_state(shared->obs_link, load_obs_auto(shared->dir));
  return shared;
}

Shared::Shared(std::filesystem::path d, log::Logger l) : dir(std::move(d)), logger(std::move(l)) {}

// Defined here, where NamedMutex is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete it.
Shared::~Shared() = default;

Snapshot snapshot(Shared& shared) {
  Snapshot copy;
  {
    std::lock_guard lock(shared.link_state_mutex);
    copy = shared.link_state;
  }
  // The parts are read one after another, so they can come from slightly different moments.
  copy.activity = shared.logger.recent();
  {
    std::lock_guard lock(shared.obs_link.status_mutex);
    copy.obs = shared.obs_link.status;
  }
  std::lock_guard lock(shared.obs_link.phone_obs_mutex);
  for (Phone& phone : copy.phones) {
    phone.obs.reset();
    // Only linked phones carry an OBS result, so one still stored for a phone that is now in
    // another state stays hidden.
    if (phone.state != "linked") continue;
    const auto it = shared.obs_link.phone_obs.find(phone.phone);
    if (it != shared.obs_link.phone_obs.end()) phone.obs = it->second;
  }
  return copy;
}

nlohmann::ordered_json phone_json(const Phone& p) {
  nlohmann::ordered_json j;
  j["serial"] = p.serial;
  j["phone"] = p.phone;
  j["model"] = optional_value(p.model);
  j["kind"] = p.kind;
  j["battery"] = optional_value(p.battery);
  j["url"] = optional_value(p.url);
  j["state"] = p.state;
  j["message"] = optional_value(p.message);
  j["obs"] = p.obs ? phone_obs_json(*p.obs) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json snapshot_json(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["adb_state"] = s.adb_state;
  j["adb_path"] = optional_value(s.adb_path);
  j["adb_error"] = optional_value(s.adb_error);
  j["iphone_state"] = s.iphone_state;
  j["legacy_running"] = s.legacy_running;
  j["legacy_autostart"] = s.legacy_autostart;
  j["phones"] = nlohmann::ordered_json::array();
  for (const Phone& p : s.phones) j["phones"].push_back(phone_json(p));
  j["activity"] = s.activity;
  j["log_file"] = s.log_file;
  j["system"] = s.system;
  j["obs"] = s.obs ? obs_status_json(*s.obs) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string serialize_snapshot(const Snapshot& s) {
  // Texts that are not valid UTF-8 (a path, adb's output) get U+FFFD instead of an exception.
  return snapshot_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quenlix
