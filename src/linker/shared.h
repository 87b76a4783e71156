#pragma once
// The application's one process-wide state record and the status snapshot the window shows.
// Shared is built once at start and lives until the process ends; every thread may keep a
// reference to it. Each group of fields has its own lock; no two are held at once except in
// the orders the link pass documents (legacy_mutex before link_state; any lock before the
// log ring's).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "obslink/records.h"
#include "platform/system_word.h"

namespace quenlix {

namespace platform {
class NamedMutex;  // the older helper's mutex while this application holds it
}

// One phone the cable link sees.
struct Phone {
  std::string serial;
  std::uint8_t phone = 0;  // slot + 1, or 0 without a slot
  std::optional<std::string> model;
  std::string kind;  // "android" or "iphone"
  std::optional<std::uint8_t> battery;
  std::optional<std::string> url;
  std::string state;  // "linked", "error", "full", "unauthorized", "offline", "nopermissions", "other"
  std::optional<std::string> message;
  std::optional<PhoneObs> obs;  // only in what snapshot() returns

  bool operator==(const Phone&) const = default;
};

struct Snapshot {
  std::string adb_state = "missing";  // "missing", "downloading", "ready", "failed"
  std::optional<std::string> adb_path;
  std::optional<std::string> adb_error;
  std::string iphone_state;  // "", "missing", "ready"
  bool legacy_running = false;
  bool legacy_autostart = false;
  std::vector<Phone> phones;
  std::vector<std::string> activity;
  std::string log_file;
  std::string system = platform::system_word();  // picks the page's wording
  std::optional<ObsStatus> obs;

  bool operator==(const Snapshot&) const = default;
};

inline constexpr const char* kLogFileName = "quenlix-desktop.log";

struct Shared {
  // Shared::new: the log (which may delete an oversized file), the initial snapshot, obs_auto
  // from the settings file. Nothing is logged and no thread is started.
  static std::unique_ptr<Shared> create(std::filesystem::path dir);
  // The same with the log's clock replaced (tests).
  static std::unique_ptr<Shared> create(std::filesystem::path dir, log::Logger::Clock clock);

  Shared(std::filesystem::path dir, log::Logger logger);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const std::filesystem::path dir;
  log::Logger logger;

  mutable std::mutex link_state_mutex;
  Snapshot link_state;

  mutable std::mutex adb_exe_mutex;
  std::optional<std::filesystem::path> adb_exe;

  mutable std::mutex legacy_mutex_mutex;
  std::unique_ptr<platform::NamedMutex> legacy_mutex;

  ObsLinkState obs_link;

  mutable std::mutex adb_downloading_mutex;
  bool adb_downloading = false;

  ~Shared();
};

// A copy of the published status joined with the recent log lines and the OBS link's results;
// takes each lock alone, one after another.
Snapshot snapshot(Shared& shared);

nlohmann::ordered_json snapshot_json(const Snapshot& s);
nlohmann::ordered_json phone_json(const Phone& p);
// The compact JSON form: every key present, in declared order, null for absent values.
std::string serialize_snapshot(const Snapshot& s);

}  // namespace quenlix
