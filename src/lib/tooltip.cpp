/*
 * Turns a snapshot into the tray tooltip: a fixed title followed by the first state that applies.
 * The running old program hides even linked phones.
 */
#include "lib/tooltip.h"

#include <algorithm>

namespace quenlix {

std::string tray_tooltip(const Snapshot& snapshot) {
  const std::string head = std::string(kTrayTitle) + " \u00b7 ";
  if (snapshot.legacy_running) return head + "the old Quenlix USB is running";
  const auto linked = std::count_if(snapshot.phones.begin(), snapshot.phones.end(),
                                    [](const Phone& p) { return p.state == "linked"; });
  if (linked == 1) return head + "1 phone linked";
  if (linked >= 2) return head + std::to_string(linked) + " phones linked";
  // Reached only with no phone linked; one ready side is enough.
  if (snapshot.adb_state == "ready" || snapshot.iphone_state == "ready") {
    return head + "waiting for a phone";
  }
  return head + "needs adb";
}

}  // namespace quenlix
