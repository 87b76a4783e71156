/*
 * Holds the one path by which the update status changes: edit it under its lock, copy it, then
 * send the copy to listeners as JSON. The helpers for download progress go through that path as
 * well. Without the updater's state in the application, changes do nothing and a query returns a
 * default status with the running version.
 */
#include "updater/updates.h"

#include <utility>

#include "linker/shared.h"

namespace quenlix {

using framework::AppHandle;

namespace {

// Writes a missing value as null, so the key is present in every status and a reader need not test
// for it.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json update_status_json(const UpdateStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = std::string(status.state);
  j["current"] = status.current;
  j["version"] = or_null(status.version);
  // A number, not a character.
  j["percent"] = status.percent ? nlohmann::ordered_json(static_cast<unsigned>(*status.percent))
                                : nlohmann::ordered_json(nullptr);
  j["error"] = or_null(status.error);
  return j;
}

std::string serialize_update_status(const UpdateStatus& status) {
  // Texts from the component may hold bytes that are not UTF-8; they are shown, not refused.
  return update_status_json(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string running_version(const AppHandle& app) {
  return app.context().version;
}

// The callback runs while the status lock is held, so it should only edit the status it is given
// and not call back into these functions.
void change_update_status(const AppHandle& app, const std::function<void(UpdateStatus&)>& change) {
  auto* updates = app.state<Updates>();
  if (updates == nullptr) return;
  UpdateStatus copy;
  {
    std::lock_guard lock(updates->status_mutex);
    change(updates->status);
    // The copy lets the lock go before the event is sent, so a listener that asks for the current
    // status does not meet a lock held here.
    copy = updates->status;
  }
  (void)app.emit(kUpdateEvent, serialize_update_status(copy));
}

UpdateStatus current_update_status(const AppHandle& app) {
  UpdateStatus copy;
  if (auto* updates = app.state<Updates>()) {
    std::lock_guard lock(updates->status_mutex);
    copy = updates->status;
  }
  // Set here on every query, so the version is right even before start_updater has published the
  // first status.
  copy.current = running_version(app);
  return copy;
}

void on_download_started(const AppHandle& app, std::string version) {
  change_update_status(app, [&](UpdateStatus& s) {
    s.state = kUpdateDownloading;
    s.version = std::move(version);
    // Shows a start value at once, since the first progress report comes only at 5 percent, or not
    // at all when the length is unknown.
    s.percent = 0;
  });
}

void on_download_progress(const AppHandle& app, std::uint8_t percent) {
  change_update_status(app, [&](UpdateStatus& s) { s.percent = percent; });
}

void log_update_line(const AppHandle& app, const std::string& line) {
  if (auto* shared = app.state<Shared>()) shared->logger.log(line);
}

}  // namespace quenlix
