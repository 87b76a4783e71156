#pragma once
// The updater's state for the whole run and the status the window is shown. Updates is kept as
// managed state, so every operation finds it through the application handle. Each of its three
// fields has its own lock, held only for the step that reads or changes that field; the only
// nesting is busy, then pending, when a check starts. No lock is held while logging, emitting,
// running the check or installing.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/updater.h"

namespace quenlix {

// The state words of UpdateStatus::state.
inline constexpr std::string_view kUpdateIdle = "idle";
inline constexpr std::string_view kUpdateChecking = "checking";
inline constexpr std::string_view kUpdateDownloading = "downloading";
inline constexpr std::string_view kUpdateReady = "ready";
inline constexpr std::string_view kUpdateLatest = "latest";
inline constexpr std::string_view kUpdateInstalling = "installing";
inline constexpr std::string_view kUpdateError = "error";

inline constexpr const char* kUpdateEvent = "update";

struct UpdateStatus {
  std::string_view state;               // one of the words above; empty until start_updater has run
  std::string current;                  // the running version, e.g. "0.1.1"
  std::optional<std::string> version;   // the release found (set when its download starts)
  std::optional<std::uint8_t> percent;  // 0 to 100, only while a download runs
  std::optional<std::string> error;     // the last failure of a check or an install

  bool operator==(const UpdateStatus&) const = default;
};

// A downloaded package whose signature the component has checked, waiting for update_install.
struct PendingUpdate {
  framework::Release update;
  std::string bytes;
};

struct Updates {
  mutable std::mutex status_mutex;
  UpdateStatus status;

  mutable std::mutex pending_mutex;
  std::optional<PendingUpdate> pending;

  mutable std::mutex busy_mutex;
  bool busy = false;  // a check (with its download) runs
};

// Keys in declared order, every key present, null for absent values.
nlohmann::ordered_json update_status_json(const UpdateStatus& status);
// The compact JSON form: the "update" event's payload and the update_status result.
std::string serialize_update_status(const UpdateStatus& status);

// The running application's version text.
std::string running_version(const framework::AppHandle& app);

// The one way status changes: under its lock, then the "update" event with a copy of the
// whole status once the lock is released. A failed emit is ignored (the next change sends the
// whole status again). Nothing happens when no Updates is managed.
void change_update_status(const framework::AppHandle& app,
                          const std::function<void(UpdateStatus&)>& change);

// A copy of the status with `current` taken afresh from the running version (so it is set
// even before start_updater). No event.
UpdateStatus current_update_status(const framework::AppHandle& app);

// From the check: a newer release is being downloaded (percent 0); a progress step.
void on_download_started(const framework::AppHandle& app, std::string version);
void on_download_progress(const framework::AppHandle& app, std::uint8_t percent);

// The application's log, when the shared state is managed.
void log_update_line(const framework::AppHandle& app, const std::string& line);

}  // namespace quenlix
