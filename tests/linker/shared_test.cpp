/*
 * Pins the exact JSON that a snapshot and the OBS records serialize to, and the state that
 * Shared::create leaves behind. Tests that need a Shared build it on a fresh temporary folder.
 * They write to link_state and obs_link directly, then take a snapshot, which joins the two: OBS
 * data enters the copy, not the published state. Expected texts are compared whole, so renaming or
 * reordering a JSON member fails here.
 */
#include "linker/shared.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quenlix {
namespace {

using test::TempDir;

// Leaves model, battery, url, message and obs unset; they serialize as null, so a test fills in
// just the ones it is about.
Phone android(std::string serial, std::uint8_t number, std::string state) {
  Phone p;
  p.serial = std::move(serial);
  p.phone = number;
  p.kind = "android";
  p.state = std::move(state);
  return p;
}

TEST(SharedSnapshot, InitialSnapshotJson) {
  TempDir dir;
  auto shared = Shared::create(dir.path());
  // The path is spliced into the expected JSON as it is, which holds only while it has no
  // character that JSON escapes.
  const std::string log = (dir.path() / "quenlix-desktop.log").string();
  EXPECT_EQ(serialize_snapshot(snapshot(*shared)),
            R"({"adb_state":"missing","adb_path":null,"adb_error":null,"iphone_state":"",)"
            R"("legacy_running":false,"legacy_autostart":false,"phones":[],"activity":[],)"
            R"("log_file":")" + log + R"(","system":"linux",)"
            R"("obs":{"state":"closed","version":null,"message":null,"auto":true}})");
  // In the published state itself obs stays absent: only the copy gets it.
  EXPECT_EQ(serialize_snapshot(shared->link_state).substr(serialize_snapshot(shared->link_state).size() - 11),
            R"("obs":null})");
  // Neither creating a Shared nor taking snapshots creates the log; log_file above names a file
  // that does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(dir / "quenlix-desktop.log"));
}

TEST(SharedSnapshot, PhonesInEveryStateGetObsOnlyWhenLinkedWithAnEntry) {
  TempDir dir;
  auto shared = Shared::create(dir.path());
  {
    Phone linked = android("R58M", 1, "linked");
    linked.model = "Pixel 7";
    // A battery of 0 must come out as 0, not as null: an empty battery is not an unknown one.
    linked.battery = 0;
    linked.url = "http://127.0.0.1:8565/";
    Phone no_entry = android("R59", 2, "linked");
    Phone error = android("R60", 3, "error");
    error.message = "Port 8585 is taken";
    // Filled by position, so a change in the order of Phone's members changes what this row means.
    Phone iphone{"00008101", 0, "iPhone", "iphone", std::nullopt, std::nullopt, "full",
                 std::nullopt, PhoneObs{"in_obs", std::nullopt}};
    // The enclosing block releases the mutex before snapshot() runs on this same thread.
    std::lock_guard lock(shared->link_state_mutex);
    shared->link_state.phones = {linked, no_entry, error, iphone,
                                 android("a", 0, "unauthorized"), android("b", 0, "offline"),
                                 android("c", 0, "nopermissions"), android("d", 0, "other")};
  }
  // Keys are phone numbers. 1 is linked and gets its entry, 3 has an entry but is in the error
  // state, and 7 matches no listed phone. Phone 2 is linked without an entry.
  shared->obs_link.phone_obs[1] = PhoneObs{"in_obs", std::nullopt};
  shared->obs_link.phone_obs[3] = PhoneObs{"error", "OBS said no (600): exists"};
  shared->obs_link.phone_obs[7] = PhoneObs{"in_obs", std::nullopt};
  shared->obs_link.status = ObsStatus{"connected", "30.2.3", std::nullopt, false};
  shared->logger.log("hello");

  const Snapshot s = snapshot(*shared);
  // ordered_json keeps members in file order, so the dump() comparisons below check the order too;
  // the plain json type would sort them by name.
  const auto j = nlohmann::ordered_json::parse(serialize_snapshot(s));
  EXPECT_EQ(j["phones"][0].dump(),
            R"({"serial":"R58M","phone":1,"model":"Pixel 7","kind":"android","battery":0,)"
            R"("url":"http://127.0.0.1:8565/","state":"linked","message":null,)"
            R"("obs":{"state":"in_obs","message":null}})");
  EXPECT_EQ(j["phones"][1]["obs"], nullptr);  // linked, no entry
  EXPECT_EQ(j["phones"][2].dump(),
            R"({"serial":"R60","phone":3,"model":null,"kind":"android","battery":null,"url":null,)"
            R"("state":"error","message":"Port 8585 is taken","obs":null})");
  EXPECT_EQ(j["phones"][3]["obs"], nullptr);  // a stale obs in the published row is dropped
  for (int i = 4; i < 8; ++i) EXPECT_EQ(j["phones"][i]["obs"], nullptr);
  EXPECT_EQ(j["obs"].dump(), R"({"state":"connected","version":"30.2.3","message":null,"auto":false})");
  ASSERT_EQ(j["activity"].size(), 1u);
  // The time in front comes from the real clock, so only the end of the line can be compared.
  EXPECT_TRUE(j["activity"][0].get<std::string>().ends_with("  hello"));
}

TEST(SharedSnapshot, InvalidUtf8IsReplacedInsteadOfThrowing) {
  Snapshot s;
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the a,
  // d and b would join \xFF. The expected text below is split for the same reason, after the three
  // bytes of U+FFFD.
  s.adb_path = "/opt/\xFF" "adb";
  EXPECT_NE(serialize_snapshot(s).find("/opt/\xEF\xBF\xBD" "adb"), std::string::npos);
}

TEST(SnapshotEquality, EveryFieldCounts) {
  Snapshot base;
  base.activity = {"03:04:05  Phone 1 linked"};
  base.obs = ObsStatus{};
  base.phones = {android("R58M", 1, "linked")};
  base.phones[0].battery = 50;

  // Each copy differs from base in a single field, so an equality that skipped that field would
  // fail its own line below.
  Snapshot later_second = base;
  later_second.activity[0] = "03:04:06  Phone 1 linked";
  Snapshot other_auto = base;
  other_auto.obs->auto_ = false;
  Snapshot other_battery = base;
  other_battery.phones[0].battery = 51;
  Snapshot empty_message = base;
  empty_message.phones[0].message = "";

  EXPECT_EQ(base, Snapshot(base));
  EXPECT_NE(base, later_second);
  EXPECT_NE(base, other_auto);
  EXPECT_NE(base, other_battery);
  EXPECT_NE(base, empty_message);  // an absent text differs from an empty one
}

TEST(ObsRecords, FreshStatusJson) {
  ObsLinkState state;
  new_obs_link_state(state, true);
  EXPECT_EQ(serialize_obs_status(state.status),
            R"({"state":"closed","version":null,"message":null,"auto":true})");
  // Reuses the state filled above, so the call must overwrite the old flag and not merely set up a
  // new record.
  new_obs_link_state(state, false);
  EXPECT_FALSE(state.obs_auto.load());
  EXPECT_EQ(serialize_phone_obs(PhoneObs{"error", "OBS said no (601): x"}),
            R"({"state":"error","message":"OBS said no (601): x"})");
}

TEST(ObsRecords, LoadObsAutoIsTrueUnlessTheFileHoldsAFlag) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool expected;
  };
  // Only a readable JSON object whose obs_auto is the boolean false turns the flag off. Whatever
  // else is found falls back to true, even where false can be read by eye, as after a byte-order
  // mark or beside a byte that is not UTF-8.
  const Case cases[] = {
      {"missing file", std::nullopt, true},
      {"false", R"({"obs_auto":false})", false},
      {"true", R"({"obs_auto":true})", true},
      {"quoted false", R"({"obs_auto":"false"})", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"obs_auto\":false}", true},
      {"array", R"([{"obs_auto":false}])", true},
      {"not json", "obs_auto=false", true},
      {"not utf-8", "{\"obs_auto\":false,\"x\":\"\xFF\"}", true},
      {"other keys kept out", R"({"x":1,"obs_auto":false})", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) test::write_text(dir / "quenlix-desktop.json", *c.file);
    EXPECT_EQ(load_obs_auto(dir.path()), c.expected) << c.name;
    // Shared::create must arrive at the same flag as the direct load.
    EXPECT_EQ(Shared::create(dir.path())->obs_link.obs_auto.load(), c.expected) << c.name;
  }
}

TEST(SharedCreate, DeletesAnOversizedLogButLogsNothing) {
  TempDir dir;
  // 512 * 1024 is 524,288, so this file is one byte over the size that is still kept.
  test::write_text(dir / "quenlix-desktop.log", std::string(524'289, 'x'));
  auto shared = Shared::create(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "quenlix-desktop.log"));
  EXPECT_TRUE(shared->logger.recent().empty());
  EXPECT_EQ(shared->adb_exe, std::nullopt);
  EXPECT_EQ(shared->legacy_mutex, nullptr);
  EXPECT_FALSE(shared->adb_downloading);
}

}  // namespace
}  // namespace quenlix
