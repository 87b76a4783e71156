#include "lib/link_events.h"

#include "lib/plugins.h"
#include "lib/shell.h"
#include "lib/tooltip.h"

namespace quenlix {

void WindowLinkEvents::emit_state(const std::string& snapshot_json) {
  (void)app_.emit("state", snapshot_json);  // a failure to emit is not the loop's concern
}

void WindowLinkEvents::snapshot_changed(const Snapshot& snapshot) {
  if (auto icon = framework::tray_by_id(app_, kMainTray)) icon->set_tooltip(tray_tooltip(snapshot));
}

}  // namespace quenlix
