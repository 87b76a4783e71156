/*
 * Repeats link passes and tells the window side only about changes. Each pass writes its result
 * into the shared state, and link_loop compares a snapshot of it with the last one sent. The
 * context lives as long as the loop, which carries links and caches from pass to pass.
 */
#include "linker/link_loop.h"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "linker/link_pass.h"
#include "linker/slots.h"

namespace quenlix {

LinkEvents::~LinkEvents() = default;

std::filesystem::path phone_slots_path(const Shared& shared) {
  return shared.dir / kPhonesFileName;
}

LinkContext new_link_context(const std::filesystem::path& slots_path) {
  LinkContext context;
  context.slots = load_phone_slots(slots_path);
  return context;
}

void link_loop(Shared& shared, LinkEvents& events, LinkContext& context, const LinkSleep& sleep,
               std::optional<std::uint64_t> passes) {
  const std::filesystem::path slots_path = phone_slots_path(shared);
  std::optional<Snapshot> previous;
  // A limit of 2 runs passes 0 and 1, with a pause after each.
  for (std::uint64_t pass = 0; !passes || pass < *passes; ++pass) {
    link_tick(shared, context, slots_path);
    Snapshot current = snapshot(shared);
    // `previous` starts empty, so the first pass is reported even when nothing is linked.
    if (!previous || *previous != current) {
      events.emit_state(serialize_snapshot(current));
      events.snapshot_changed(current);
      previous = std::move(current);
    }
    sleep(kLinkPause);
  }
}

void cable_link_main(Shared& shared, LinkEvents& events) {
  LinkContext context = new_link_context(phone_slots_path(shared));
  link_loop(shared, events, context,
            [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  std::abort();  // the loop has no end
}

void set_adb_failed(Shared& shared, std::string text) {
  // One lock covers both fields, so the state and its text change together. link_tick keeps
  // "failed" until adb is found.
  std::lock_guard lock(shared.link_state_mutex);
  shared.link_state.adb_state = "failed";
  shared.link_state.adb_error = std::move(text);
}

}  // namespace quenlix
