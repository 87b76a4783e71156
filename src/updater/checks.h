#pragma once
// When the updater checks and what each outcome does: the "updates" thread (a first check 20 s
// after start, then 21,600 s after each check has ended, its download included), checks on
// request, the guard that keeps checks from overlapping, and the install of a downloaded
// package.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.h"
#include "framework/app.h"

namespace quenlix {

inline constexpr std::chrono::seconds kFirstUpdateCheckDelay{20};
inline constexpr std::chrono::seconds kUpdateCheckPause{21600};

inline constexpr const char* kNothingToInstall = "No update is downloaded.";

// The loop's time and its end, for tests; the application's loop sleeps for real and never
// ends.
struct UpdatesSchedule {
  std::function<void(std::chrono::seconds)> sleep;  // empty: the thread really sleeps
  std::optional<std::uint64_t> checks;              // return after this many checks
};

using UpdatesThreadBody = std::function<void(framework::AppHandle app)>;

// The setup step's call: the first status ("idle" with the running version) is published,
// then the detached thread "updates" runs `body` (a thread that cannot be started only means
// no timed checks in this run).
void updates_thread_entry(framework::AppHandle app);
void start_updater(const framework::AppHandle& app, UpdatesThreadBody body = updates_thread_entry);

// Sleeps 20 s, then checks (not manual) and sleeps 21,600 s, forever.
void updates_loop(const framework::AppHandle& app, const UpdatesSchedule& schedule = {});

// The body of the thread that update_check starts.
void run_manual_check(const framework::AppHandle& app);

// Skipped without a trace while another check runs or a downloaded update waits. A failure
// is logged and leaves state "error" (manual) or "idle" (timed).
void check_for_updates(const framework::AppHandle& app, bool manual);

// The pending update is taken out in every case; the legacy helper's lock is released before
// the component installs. Success restarts the application; an error is returned as text.
Status install_pending_update(const framework::AppHandle& app);

}  // namespace quenlix
