#pragma once
// The body of the "cable-link" thread: one link pass, then the status to the window when it
// changed, then a 2-second pause, for the whole run. It is the only sender of "state".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "linker/link_context.h"
#include "linker/shared.h"

namespace quenlix {

inline constexpr std::chrono::seconds kLinkPause{2};

// What the loop asks of the window side. Called on the "cable-link" thread with no lock held;
// an implementation swallows its own failures.
struct LinkEvents {
  virtual ~LinkEvents();
  // Emits the event "state" to all windows with this payload (the snapshot's JSON text).
  virtual void emit_state(const std::string& snapshot_json) = 0;
  // Sets the tray icon "main"'s tooltip to the text made from this snapshot; nothing when
  // there is no such tray icon.
  virtual void snapshot_changed(const Snapshot& snapshot) = 0;
};

using LinkSleep = std::function<void(std::chrono::milliseconds)>;

// The data folder's phones.json.
std::filesystem::path phone_slots_path(const Shared& shared);

// The context the loop starts with: the slots read from the file, everything else empty.
LinkContext new_link_context(const std::filesystem::path& slots_path);

// Runs `passes` passes (for ever without a limit), each followed by the change test and
// `sleep(kLinkPause)`.
void link_loop(Shared& shared, LinkEvents& events, LinkContext& context, const LinkSleep& sleep,
               std::optional<std::uint64_t> passes = std::nullopt);

// The thread's body: the context from the data folder's slots file, then the loop for ever.
[[noreturn]] void cable_link_main(Shared& shared, LinkEvents& events);

// The adb download thread's report of a failed download: "failed" with its text.
void set_adb_failed(Shared& shared, std::string text);

}  // namespace quenlix
