#include "linker/link_pass.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "linker/adb_discovery.h"
#include "linker/android.h"
#include "linker/iphones.h"
#include "linker/legacy.h"
#include "platform/named_mutex.h"

namespace quenlix {
namespace {

// True when the older helper runs; the pass then has published that and must end.
bool legacy_helper_in_the_way(Shared& shared, LinkContext& context, bool legacy_autostart) {
  std::lock_guard legacy(shared.legacy_mutex_mutex);
  if (shared.legacy_mutex) return false;
  LegacyClaim claim = claim_legacy_mutex();
  if (!claim.running) {
    shared.legacy_mutex = std::move(claim.mutex);
    return false;
  }
  stop_iphone_links(context.iphone_links);
  log_once(context, shared.logger, kLegacyKey, kLegacyRunningText);
  std::lock_guard state(shared.link_state_mutex);
  shared.link_state.legacy_running = true;
  shared.link_state.legacy_autostart = legacy_autostart;
  shared.link_state.phones.clear();
  return true;
}

// The adb executable in use: the cached one while it is still a file this user may run, else a
// new search, whose result (none included) is cached. The search runs under the lock so that
// the download thread cannot store its path in the middle of it; what it passed over is said
// after the lock is released.
std::optional<std::filesystem::path> current_adb(Shared& shared,
                                                 std::vector<PassedOverAdb>& passed_over) {
  std::lock_guard lock(shared.adb_exe_mutex);
  if (!shared.adb_exe || !usable_adb(*shared.adb_exe)) {
    AdbSearch search = search_adb(shared.dir);
    shared.adb_exe = std::move(search.adb);
    passed_over = std::move(search.passed_over);
  }
  return shared.adb_exe;
}

bool adb_download_running(Shared& shared) {
  std::lock_guard lock(shared.adb_downloading_mutex);
  return shared.adb_downloading;
}

std::uint8_t sort_rank(const Phone& phone) {
  return phone.phone == 0 ? 255 : phone.phone;
}

}  // namespace

std::string passed_over_adb_text(const PassedOverAdb& candidate) {
  return "Passed over " + candidate.path.string() + ": this user may not run it (" +
         candidate.reason + ").";
}

std::vector<Phone> ordered_phones(std::vector<Phone> android, std::vector<Phone> iphone) {
  std::vector<Phone> phones = std::move(android);
  phones.insert(phones.end(), std::make_move_iterator(iphone.begin()),
                std::make_move_iterator(iphone.end()));
  std::stable_sort(phones.begin(), phones.end(),
                   [](const Phone& a, const Phone& b) { return sort_rank(a) < sort_rank(b); });
  return phones;
}

void link_tick(Shared& shared, LinkContext& context, const std::filesystem::path& slots_path) {
  const bool legacy_autostart = legacy_shortcut_exists();
  if (legacy_helper_in_the_way(shared, context, legacy_autostart)) return;
  context.logged_keys.erase(kLegacyKey);

  IphoneStep iphones = link_iphones(shared, context, slots_path);

  std::vector<PassedOverAdb> passed_over;
  const std::optional<std::filesystem::path> adb = current_adb(shared, passed_over);
  for (const PassedOverAdb& candidate : passed_over) {
    log_once(context, shared.logger, kPassedOverAdbKey + candidate.path.string(),
             passed_over_adb_text(candidate));
  }
  if (context.after_adb_search) context.after_adb_search();

  if (!adb) {
    std::lock_guard lock(shared.link_state_mutex);
    // The flag is read under link_state: the download command sets it before it takes
    // link_state to write "downloading", so that word is either seen here or written after.
    // (The command never holds both locks.)
    const bool downloading = adb_download_running(shared);
    Snapshot& state = shared.link_state;
    state.legacy_running = false;
    state.legacy_autostart = legacy_autostart;
    // A running download and a failed one stay visible until adb is found.
    if (!downloading && state.adb_state != "failed") state.adb_state = "missing";
    state.adb_path.reset();
    state.iphone_state = iphones.state;
    state.phones = std::move(iphones.rows);
    return;
  }

  AndroidStep android = link_android(shared, context, *adb, slots_path);

  if (android.listed == 0 && iphones.rows.empty()) {
    if (!context.waiting_logged) {
      shared.logger.log(kWaitingText);
      context.waiting_logged = true;
    }
    // Every keyed message may be written again once no phone is seen, except usbmuxd's and
    // the stopped adb's: each stays until its service answers, or its line would come back on
    // every idle pass (a hung adb lists no phone).
    std::set<std::string> kept;
    for (const char* key : {kUsbmuxKey, kAdbStoppedKey}) {
      if (context.logged_keys.contains(key)) kept.insert(key);
    }
    context.logged_keys = std::move(kept);
  } else {
    context.waiting_logged = false;
  }

  std::vector<Phone> phones = ordered_phones(std::move(android.rows), std::move(iphones.rows));

  std::lock_guard lock(shared.link_state_mutex);
  Snapshot& state = shared.link_state;
  state.legacy_running = false;
  state.legacy_autostart = legacy_autostart;
  state.adb_state = "ready";
  state.adb_path = adb->string();
  state.adb_error.reset();
  state.iphone_state = iphones.state;
  state.phones = std::move(phones);
}

}  // namespace quenlix
