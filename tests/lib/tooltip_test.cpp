/*
 * Checks the tray tooltip chosen for a snapshot of the helper, phone, adb and iPhone states. Small
 * builders make the snapshots, and one table compares each with its full text. The rules have an
 * order: a running older helper comes first, then the count of linked phones, then waiting or
 * needing adb.
 */
#include "lib/tooltip.h"

#include <gtest/gtest.h>

namespace quenlix {
namespace {

// Phones in the same state get the same serial: three "linked" phones are all "Slinked" and still
// count as 3.
Phone phone_in(const std::string& state) {
  Phone p;
  p.serial = "S" + state;
  p.state = state;
  p.kind = "android";
  return p;
}

struct Case {
  const char* what;
  Snapshot snapshot;
  const char* tooltip;
};

Snapshot make(bool legacy, std::vector<std::string> phone_states, std::string adb,
              std::string iphone) {
  Snapshot s;
  s.legacy_running = legacy;
  for (const auto& state : phone_states) s.phones.push_back(phone_in(state));
  s.adb_state = std::move(adb);
  s.iphone_state = std::move(iphone);
  return s;
}

TEST(TrayTooltip, FirstMatchingRowWins) {
  // With no linked phone, one usable side is enough for the waiting text: adb ready or
  // downloading, or the iPhone side ready. An empty state does not count as ready, so a default
  // snapshot asks for adb.
  const std::vector<Case> cases = {
      {"older helper wins over linked phones", make(true, {"linked", "linked"}, "ready", "ready"),
       "Quenlix for OBS \u00b7 the old Quenlix USB is running"},
      {"one linked phone", make(false, {"linked"}, "ready", ""),
       "Quenlix for OBS \u00b7 1 phone linked"},
      {"three linked phones", make(false, {"linked", "linked", "full", "linked"}, "ready", "ready"),
       "Quenlix for OBS \u00b7 3 phones linked"},
      {"twelve linked phones", make(false, std::vector<std::string>(12, "linked"), "ready", ""),
       "Quenlix for OBS \u00b7 12 phones linked"},
      {"only exactly 'linked' counts",
       make(false,
            {"full", "error", "unauthorized", "offline", "nopermissions", "other", "Linked",
             "linked "},
            "failed", "missing"),
       "Quenlix for OBS \u00b7 needs adb"},
      {"downloading adb, usbmuxd ready", make(false, {}, "downloading", "ready"),
       "Quenlix for OBS \u00b7 waiting for a phone"},
      {"adb ready, no usbmuxd yet", make(false, {"unauthorized"}, "ready", ""),
       "Quenlix for OBS \u00b7 waiting for a phone"},
      {"adb failed, usbmuxd missing", make(false, {}, "failed", "missing"),
       "Quenlix for OBS \u00b7 needs adb"},
      {"before the first pass", Snapshot{}, "Quenlix for OBS \u00b7 needs adb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_tooltip(c.snapshot), c.tooltip) << c.what;
  }
}

// The name takes 15 bytes, the dot 2 and the spaces around it 2, which makes the 19 bytes
// compared.
TEST(TrayTooltip, MiddleDotIsUtf8) {
  // U+00B7 as two bytes, between single spaces.
  EXPECT_EQ(tray_tooltip(Snapshot{}).substr(0, 19), "Quenlix for OBS \xc2\xb7 ");
}

}  // namespace
}  // namespace quenlix
