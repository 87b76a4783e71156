#pragma once
// What the cable-link thread carries from one link pass to the next. Only that thread touches a
// LinkContext, so nothing here is locked; the only values shared with other threads are the two
// cells of each IphoneLink, which are atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "linker/adb.h"
#include "linker/slots.h"
#include "log/logger.h"

namespace quenlix {

// The monotonic clock the pass reads battery ages from (tests replace it).
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct BatteryReading {
  std::chrono::steady_clock::time_point read_at;  // taken just before the reading was asked for
  std::optional<std::uint8_t> level;              // percent
};

// One iPhone with a running listener thread. The listener holds its own share of both cells;
// ending the link (stop_iphone_link, or destroying, replacing or overwriting the IphoneLink)
// sets `stop` first and then drops this side's hold, so erasing it from a map or clearing the
// map is enough to end the listener.
class IphoneLink {
 public:
  IphoneLink(std::shared_ptr<std::atomic<std::uint64_t>> device_id,
             std::shared_ptr<std::atomic<bool>> stop, std::uint8_t slot);
  IphoneLink(IphoneLink&& other) noexcept;
  IphoneLink& operator=(IphoneLink&& other) noexcept;
  IphoneLink(const IphoneLink&) = delete;
  IphoneLink& operator=(const IphoneLink&) = delete;
  ~IphoneLink();

  std::shared_ptr<std::atomic<std::uint64_t>> device_id;  // usbmuxd's number for the phone
  std::shared_ptr<std::atomic<bool>> stop;                // true once the link has ended
  std::uint8_t slot = 0;                                  // 0..7
};

// Sets the link's stop flag and lets go of both cells; calling it again does nothing.
void stop_iphone_link(IphoneLink& link);

// Ends every link of the map and empties it.
void stop_iphone_links(std::map<std::string, IphoneLink>& links);

struct LinkContext {
  std::vector<PhoneSlot> slots;                       // loaded once per run; only grows
  std::map<std::string, std::uint8_t> android_links;  // serial -> slot, linked by the last pass
  std::map<std::string, std::optional<std::string>> models;  // read once per serial and run
  std::map<std::string, BatteryReading> batteries;           // one per linked Android phone
  std::set<std::string> logged_keys;               // keys of the repeating messages already written
  std::map<std::string, IphoneLink> iphone_links;  // serial -> running listener
  bool waiting_logged = false;  // the waiting message was written since a phone was last seen
  bool adb_started = false;     // "Using adb" written and the adb server started (once per run)

  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
  // How long one adb run may take before it is stopped (tests shorten it).
  std::chrono::milliseconds adb_time_limit = kAdbTimeLimit;
  // Runs between the adb search and what follows it; tests put another thread's command there.
  std::function<void()> after_adb_search;
};

// Writes a message that a lasting condition would repeat on every pass: only when its key is not
// yet in logged_keys, which then holds it. True when the line was written.
bool log_once(LinkContext& context, log::Logger& logger, const std::string& key,
              std::string_view text);

// Gives the serial the slot for good when it holds none yet: the entry is appended and the whole
// list saved at slots_path; a failed save is one log line, "Could not save {path}: {the file
// system's error}", and the slot holds for the run all the same.
void keep_phone_slot(LinkContext& context, log::Logger& logger, const std::string& serial,
                     std::uint8_t slot, const std::filesystem::path& slots_path);

}  // namespace quenlix
