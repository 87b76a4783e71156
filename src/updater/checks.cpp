/*
 * Decides when update checks run and carries each result into the shared status, the log and the
 * slot for a downloaded package. Timed and manual checks take the same path: claim the busy flag,
 * publish "checking", check and download, then apply the outcome. A package left in the slot
 * blocks further checks until an install takes it out. The busy flag and the slot have a mutex
 * each, and where both are needed the busy one is taken first.
 */
#include "updater/checks.h"

#include <thread>
#include <utility>
#include <variant>

#include "framework/updater.h"
#include "linker/legacy.h"
#include "linker/shared.h"
#include "platform/thread.h"
#include "updater/download.h"
#include "updater/updates.h"

namespace quenlix {

using framework::AppHandle;

namespace {

// Clears `busy` however the check ends, so that one fault cannot stop every later check.
class BusyGuard {
 public:
  // Construct it only after claim_check has returned true; otherwise its destructor would clear
  // the flag of a check that is still running elsewhere.
  explicit BusyGuard(Updates& updates) : updates_(updates) {}
  ~BusyGuard() {
    std::lock_guard lock(updates_.busy_mutex);
    updates_.busy = false;
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  Updates& updates_;
};

// Sets `busy` unless a check runs or an update waits; true when this check may run.
bool claim_check(Updates& updates) {
  // Held from the test to the setting of the flag, so that two threads cannot both find it clear.
  std::lock_guard busy(updates.busy_mutex);
  if (updates.busy) return false;
  {
    std::lock_guard pending(updates.pending_mutex);
    if (updates.pending) return false;
  }
  updates.busy = true;
  return true;
}

void apply_outcome(const AppHandle& app, Updates& updates, bool manual, CheckOutcome outcome) {
  if (std::holds_alternative<NoNewerRelease>(outcome)) {
    change_update_status(app, [](UpdateStatus& s) { s.state = kUpdateLatest; });
  } else if (auto* failed = std::get_if<CheckFailed>(&outcome)) {
    log_update_line(app, "Update check failed: " + failed->error);
    change_update_status(app, [&](UpdateStatus& s) {
      // The text is stored in both cases; for a timed check only the state hides the failure.
      s.state = manual ? kUpdateError : kUpdateIdle;
      s.error = failed->error;
      s.percent.reset();
    });
  } else {
    auto& downloaded = std::get<PendingUpdate>(outcome);
    // Copied first, because the package is moved into the slot before the status needs its
    // version.
    std::string version = downloaded.update.version;
    log_update_line(app, "Version " + version + " of Quenlix for OBS is downloaded and ready.");
    // Stored before the status says "ready", so an install sent after "ready" finds it.
    {
      std::lock_guard lock(updates.pending_mutex);
      updates.pending = std::move(downloaded);
    }
    change_update_status(app, [&](UpdateStatus& s) {
      s.state = kUpdateReady;
      s.version = std::move(version);
      s.percent.reset();
    });
  }
}

}  // namespace

void updates_thread_entry(AppHandle app) {
  updates_loop(app);
}

void start_updater(const AppHandle& app, UpdatesThreadBody body) {
  const std::string current = running_version(app);
  change_update_status(app, [&](UpdateStatus& s) {
    s.state = kUpdateIdle;
    s.current = current;
  });
  // The body is moved into the thread's function together with a copy of the handle, so nothing
  // refers to this call's arguments after it returns.
  auto thread =
      platform::start_named_thread("updates", 0, [app, body = std::move(body)] { body(app); });
  if (thread) thread->detach();
}

void updates_loop(const AppHandle& app, const UpdatesSchedule& schedule) {
  auto sleep = [&](std::chrono::seconds duration) {
    if (schedule.sleep) {
      schedule.sleep(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  };
  sleep(kFirstUpdateCheckDelay);
  for (std::uint64_t done = 0;;) {
    check_for_updates(app, false);
    // A limit of 2 returns right after the second check, without a last sleep. A limit of 0 still
    // runs one check, as the test comes afterwards.
    if (schedule.checks && ++done >= *schedule.checks) return;
    // From the end of this check (its download included) to the start of the next.
    sleep(kUpdateCheckPause);
  }
}

void run_manual_check(const AppHandle& app) {
  check_for_updates(app, true);
}

void check_for_updates(const AppHandle& app, bool manual) {
  auto* updates = app.state<Updates>();
  if (updates == nullptr || !claim_check(*updates)) return;
  // Lives until the outcome has been applied, so a new package is in the slot before the flag
  // clears and no other check can slip in between.
  BusyGuard busy(*updates);
  change_update_status(app, [](UpdateStatus& s) {
    s.state = kUpdateChecking;
    s.error.reset();
  });
  apply_outcome(app, *updates, manual, check_and_download(app));
}

Status install_pending_update(const AppHandle& app) {
  auto* updates = app.state<Updates>();
  std::optional<PendingUpdate> pending;
  if (updates != nullptr) {
    std::lock_guard lock(updates->pending_mutex);
    // Swapping under the lock gives the package to one caller only; a second install at the same
    // moment finds the slot empty. After a failed install the empty slot lets later checks
    // download again.
    pending.swap(updates->pending);
  }
  if (!pending) return fail(kNothingToInstall);

  log_update_line(app, "Installing version " + pending->update.version + ".");
  change_update_status(app, [](UpdateStatus& s) { s.state = kUpdateInstalling; });
  if (auto* shared = app.state<Shared>()) release_legacy_lock(*shared);

  auto updater = framework::updater(app);
  // A missing updater becomes a failed install here, so both kinds of error share the log and
  // status steps below.
  const Status installed = updater ? (*updater)->install(pending->update, pending->bytes)
                                   : Status(fail(updater.error()));
  if (installed) {
    // The installer normally ends the process itself; if it came back, start afresh.
    app.restart();
    return success();
  }
  const std::string error = installed.error();
  log_update_line(app, "The update did not install: " + error);
  change_update_status(app, [&](UpdateStatus& s) {
    s.state = kUpdateError;
    s.error = error;
  });
  return fail(error);
}

}  // namespace quenlix
