/*
 * Runs whole link passes against the fake adb and compares four results: the adb calls, the log,
 * the published snapshot and the slots file. A test plays its scenario first, changes the clock,
 * the adb link, the slots or the older helper's lock where needed, then calls pass(). The log and
 * call readers return what is new since their last use, so skipping one read leaves its lines for
 * the next. Device blocks are used up one for each run of "devices", and the last one keeps
 * answering, so a scenario must list them in the order of the passes.
 */
#include "linker/android.h"

#include <gtest/gtest.h>

#include "fixtures/fake_adb.h"
#include "linker/adb_world.h"
#include "linker/held_lock.h"
#include "linker/legacy.h"
#include "linker/link_pass.h"
#include "platform/named_mutex.h"

namespace quenlix {
namespace {

using namespace std::chrono_literals;
using test::AdbWorld;
using Lines = std::vector<std::string>;

// Lists both forwards of slot 0, so a pass that gets this answer has none to make.
const std::string kForwardsR58 =
    "> -s R58 forward --list\nout R58 tcp:8555 tcp:8555\\nR58 tcp:8554 tcp:8554\\n\n";
const std::string kPixelR58 =
    "> -s R58 shell getprop ro.product.model\nout Pixel 7\\n\n"
    "> -s R58 shell dumpsys battery\nout Current Battery Service state:\\n  level: 85\\n\n";

TEST(AndroidStep, NewPhoneLinksThenStaysQuietAndTheBatteryAgesAtSixtySeconds) {
  AdbWorld world;
  // The single devices block answers all three passes. start-server and the broadcast have no
  // block here, and the phone links all the same.
  world.fake.play(world.devices({"R58\\tdevice"}) +
                  // No forwards at first; the second listing shows the two just made.
                  "> -s R58 forward --list\n" + kForwardsR58 +
                  "> -s R58 forward tcp:8555 tcp:8555\n> -s R58 forward tcp:8554 tcp:8554\n" +
                  "> -s R58 shell getprop ro.product.model\nout   Pixel 7 Pro \\r\\n\n"
                  "> -s R58 shell dumpsys battery\nout   level: 85\\n\n"
                  "> -s R58 shell dumpsys battery\nout   level: 40\\n\n");
  world.pass();
  const std::string adb = (world.env.bin_dir() / "adb").string();
  // The order is part of the check: existing forwards are listed before new ones are made, and the
  // broadcast goes last, when the link it announces is in place.
  EXPECT_EQ(
      world.new_calls(),
      (Lines{"start-server", "devices", "-s R58 forward --list", "-s R58 forward tcp:8555 tcp:8555",
             "-s R58 forward tcp:8554 tcp:8554", "-s R58 shell getprop ro.product.model",
             "-s R58 shell dumpsys battery", AdbWorld::broadcast("R58", 0)}));
  EXPECT_EQ(world.new_log(),
            (Lines{"Using adb: " + adb,
                   "Phone 1 linked: Pixel 7 Pro (R58)  ->  http://127.0.0.1:8555/"}));
  // The row's number counts from one, while the slot saved for the same phone is 0.
  Phone linked;
  linked.serial = "R58";
  linked.phone = 1;
  linked.model = "Pixel 7 Pro";
  linked.kind = "android";
  linked.battery = 85;
  linked.url = "http://127.0.0.1:8555/";
  linked.state = "linked";
  Snapshot published = world.published();
  EXPECT_EQ(published.phones, std::vector<Phone>{linked});
  EXPECT_EQ(published.adb_state, "ready");
  EXPECT_EQ(published.adb_path, adb);
  EXPECT_EQ(published.adb_error, std::nullopt);
  EXPECT_EQ(test::read_text(world.env.slots_file()), R"({"R58":0})");

  // 59.9 s later: the forwards are there, the battery is fresh; nothing to say.
  world.elapsed = 59'900ms;
  world.pass();
  // Neither start-server nor the model query nor the broadcast is repeated for a phone that is
  // already linked.
  EXPECT_EQ(world.new_calls(), (Lines{"devices", "-s R58 forward --list"}));
  EXPECT_TRUE(world.new_log().empty());
  EXPECT_EQ(world.published().phones, std::vector<Phone>{linked});

  // At 60 s the battery is read again, and only the battery.
  world.elapsed = 60s;
  world.pass();
  // The limit itself counts as old: 59.9 s was fresh, exactly 60 s is not.
  EXPECT_EQ(world.new_calls(),
            (Lines{"devices", "-s R58 forward --list", "-s R58 shell dumpsys battery"}));
  EXPECT_TRUE(world.new_log().empty());
  // 40 comes from the second battery block. The rest of the expected row is unchanged, so the new
  // reading must leave the other fields alone.
  linked.battery = 40;
  EXPECT_EQ(world.published().phones, std::vector<Phone>{linked});
}

// The broadcast goes once per link: again after an unplug, an "unauthorized" or "offline" pass
// or an empty list, but not after passes that end early (no adb, the older helper).
TEST(AndroidStep, BroadcastOncePerLink) {
  AdbWorld world;
  const std::string dev = "R58\\tdevice";
  // Ten device lists serve twelve passes, because the pass without adb and the pass with the older
  // helper running never ask for one. A list added for either of them would shift all the later
  // answers.
  world.fake.play(world.devices({dev}) + world.devices({dev}) + world.devices({}) +
                  world.devices({dev}) + world.devices({"R58\\tunauthorized"}) +
                  world.devices({dev}) + world.devices({dev}) + world.devices({dev}) +
                  world.devices({"R58\\toffline"}) + world.devices({dev}) + kForwardsR58 +
                  kPixelR58);
  const std::string linked = "Phone 1 linked: Pixel 7 (R58)  ->  http://127.0.0.1:8555/";
  const std::string unplugged = "Phone 1 unplugged (R58).";
  // One pass: what to change before it, then the log lines, whether the broadcast goes out, and
  // the state published after it.
  struct Pass {
    std::function<void()> before;
    Lines log;
    bool broadcast;
    std::string state;  // of the published R58 row, "" for none
  };
  const std::filesystem::path bin = world.env.bin_dir();
  // Outlives a single pass: one step takes the lock and the next one lets it go.
  std::unique_ptr<test::HeldLock> helper;
  // "unplugged" means that the link was lost, so it also follows the advice for an unauthorized or
  // offline phone. The waiting text comes only with the empty list, since a phone that is not
  // ready still counts as seen. The passes that end early log no unplugging, and the pass after
  // each of them goes on with the same link, without a new "linked" line or broadcast.
  const std::vector<Pass> passes = {
      {{}, {"Using adb: " + (bin / "adb").string(), linked}, true, "linked"},
      {{}, {}, false, "linked"},
      {{}, {unplugged, kWaitingText}, false, ""},
      {{}, {linked}, true, "linked"},
      {{}, {std::string("Phone R58: ") + kUnauthorizedAdvice, unplugged}, false, "unauthorized"},
      {{}, {linked}, true, "linked"},
      // adb gone: the pass ends early and publishes no Android row.
      {[&] { world.remove_adb(bin); }, {}, false, ""},
      {[&] { world.install_adb(bin); }, {}, false, "linked"},
      // The older helper is back after our lock was let go.
      {[&] {
         release_legacy_lock(world.env.shared());
         helper = std::make_unique<test::HeldLock>(platform::named_mutex_path(kLegacyMutexName));
       },
       {kLegacyRunningText},
       false,
       ""},
      {[&] { helper.reset(); }, {}, false, "linked"},
      {{}, {std::string("Phone R58: ") + kOfflineAdvice, unplugged}, false, "offline"},
      {{}, {linked}, true, "linked"},
  };
  for (std::size_t i = 0; i < passes.size(); ++i) {
    // All passes fail at the same source lines, so the trace tells which one it was.
    SCOPED_TRACE("pass " + std::to_string(i + 1));
    if (passes[i].before) passes[i].before();
    world.pass();
    // Read once in each round, so that the count below covers this pass alone.
    const Lines calls = world.new_calls();
    const auto broadcasts = std::count(calls.begin(), calls.end(), AdbWorld::broadcast("R58", 0));
    EXPECT_EQ(broadcasts, passes[i].broadcast ? 1 : 0);
    EXPECT_EQ(world.new_log(), passes[i].log);
    const Snapshot published = world.published();
    if (passes[i].state.empty()) {
      EXPECT_TRUE(published.phones.empty());
    } else {
      // Stops the test here if there is no row, as the next lines index the first one.
      ASSERT_EQ(published.phones.size(), 1u);
      EXPECT_EQ(published.phones[0].state, passes[i].state);
      EXPECT_EQ(published.phones[0].phone, 1);  // the saved slot also while not ready
    }
  }
  // Read once per run; the battery again for every new link (the clock stands still).
  const Lines all = world.fake.calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), "-s R58 shell getprop ro.product.model"), 1);
  // The new links are made in passes 1, 4, 6 and 12. Passes 8 and 10 carry on an existing link
  // and, with the clock standing still, have no reason to read the battery.
  EXPECT_EQ(std::count(all.begin(), all.end(), "-s R58 shell dumpsys battery"), 4);
  EXPECT_EQ(std::count(all.begin(), all.end(), "start-server"), 1);
}

TEST(AndroidStep, WaitingMessageOnceKeysEmptiedAndUsingAdbOncePerRun) {
  AdbWorld world;
  const std::string unauthorized = "X1\\tunauthorized";
  // One list for each of the eight passes: two with the phone, three empty, then the phone, an
  // empty one and the offline phone.
  world.fake.play(world.devices({unauthorized}) + world.devices({unauthorized}) +
                  world.devices({}) + world.devices({}) + world.devices({}) +
                  world.devices({unauthorized}) + world.devices({}) +
                  world.devices({"Y2\\toffline"}));
  const std::string advice = std::string("Phone X1: ") + kUnauthorizedAdvice;
  const std::filesystem::path bin = world.env.bin_dir();
  const std::filesystem::path own = world.env.data_dir() / "platform-tools";

  world.pass();
  EXPECT_EQ(world.new_log(), (Lines{"Using adb: " + (bin / "adb").string(), advice}));
  world.pass();
  // The key stored with the first advice holds it back while the phone stays in the same state.
  EXPECT_TRUE(world.new_log().empty());
  // Three empty passes give one waiting line.
  for (int i = 0; i < 3; ++i) world.pass();
  EXPECT_EQ(world.new_log(), Lines{kWaitingText});
  // An empty list drops the keys of the phones, so advice can be given again when one returns.
  EXPECT_EQ(world.context.logged_keys, std::set<std::string>{"usbmux"});  // see LinkPassKeys
  EXPECT_TRUE(world.context.waiting_logged);

  // adb moves to our own download folder: used from there, without a second "Using adb".
  world.remove_adb(bin);
  world.install_adb(own);
  world.pass();  // the emptied keys let the advice through again
  EXPECT_EQ(world.new_log(), Lines{advice});
  // The published path follows the move even though the log does not mention it.
  EXPECT_EQ(world.published().adb_path, (own / "adb").string());
  // Seeing a phone clears the flag; that is why the next empty list logs the waiting text a second
  // time.
  EXPECT_FALSE(world.context.waiting_logged);
  world.pass();
  EXPECT_EQ(world.new_log(), Lines{kWaitingText});
  // An offline phone alone counts as a phone.
  world.pass();
  EXPECT_EQ(world.new_log(), Lines{std::string("Phone Y2: ") + kOfflineAdvice});
  EXPECT_FALSE(world.context.waiting_logged);

  const Lines all = world.fake.calls();
  // Finding adb in another folder does not start the server again.
  EXPECT_EQ(std::count(all.begin(), all.end(), "start-server"), 1);
}

TEST(AndroidStep, EveryRowStateAndItsText) {
  AdbWorld world;
  test::write_text(world.env.slots_file(), R"({"U":3})");
  // The AdbWorld constructor does not read the slots file, so a test that needs saved slots writes
  // and loads them before the first pass.
  world.context.slots = load_phone_slots(world.env.slots_file());
  // A and F are ready and have no saved slot, so they take the lowest free ones, 0 and 1. F's
  // first forward, on port 8555 + 10 = 8565, fails; A's two succeed through the wildcard block.
  world.fake.play(
      world.devices({"A\\tdevice", "U\\tunauthorized", "O\\toffline",
                     "P\\tno permissions (user in plugdev group; are your udev rules wrong?)",
                     "R\\trecovery", "F\\tdevice"}) +
      "> -s F forward --list\n"
      "> -s F forward tcp:8565 tcp:8555\nexit 1\n"
      "err error: cannot bind listener: Address already in use\\n\n"
      "> -s A forward --list\n> -s * forward * *\n"
      // A model of only white space and an unreadable battery.
      "> -s A shell getprop ro.product.model\nout  \\t \\n\n"
      "> -s A shell dumpsys battery\nexit 1\nerr boom\n");
  const std::string busy =
      "Port 8565 on this computer is busy or blocked: error: cannot bind listener: Address "
      "already in use";
  world.pass();
  // The lines follow the order of adb's list, not that of the published rows. R's state is shown
  // in its row but logs nothing. A's blank model is replaced by the word "phone", in the log only.
  EXPECT_EQ(world.new_log(), (Lines{"Using adb: " + (world.env.bin_dir() / "adb").string(),
                                    "Phone 1 linked: phone (A)  ->  http://127.0.0.1:8555/",
                                    std::string("Phone U: ") + kUnauthorizedAdvice,
                                    std::string("Phone O: ") + kOfflineAdvice,
                                    std::string("Phone P: ") + kPermissionsAdvice, busy}));

  // Leaves model, battery and url at their defaults, which is what the rows that are not linked
  // are expected to have.
  auto make = [](std::string serial, std::uint8_t number, std::string state,
                 std::optional<std::string> message) {
    Phone p;
    p.serial = std::move(serial);
    p.phone = number;
    p.kind = "android";
    p.state = std::move(state);
    p.message = std::move(message);
    return p;
  };
  // Linked although its model is blank and its battery cannot be read: neither is needed for a
  // link.
  Phone a = make("A", 1, "linked", std::nullopt);
  a.url = "http://127.0.0.1:8555/";
  // Numbered rows come first, by number. Those with 0 follow in the order adb listed them.
  const std::vector<Phone> expected = {
      a,
      make("F", 2, "error", busy),
      make("U", 4, "unauthorized", kUnauthorizedAdvice),
      make("O", 0, "offline", kOfflineAdvice),
      make("P", 0, "nopermissions", kPermissionsAdvice),
      make("R", 0, "other", "adb says: recovery"),
  };
  EXPECT_EQ(world.published().phones, expected);
  // Only the ready phones got slots; the unauthorized one kept its own.
  EXPECT_EQ(test::read_text(world.env.slots_file()), R"({"A":0,"F":1,"U":3})");

  // The next pass: the same rows, nothing logged, the failed forward tried again and the
  // second forward never run after the first failed.
  world.pass();
  EXPECT_TRUE(world.new_log().empty());
  EXPECT_EQ(world.published().phones, expected);
  const Lines all = world.fake.calls();
  // The failure is logged once but the forward is tried in both passes, so the phone can link as
  // soon as the port is free.
  EXPECT_EQ(std::count(all.begin(), all.end(), "-s F forward tcp:8565 tcp:8555"), 2);
  EXPECT_EQ(std::count(all.begin(), all.end(), "-s F forward tcp:8564 tcp:8554"), 0);
  // A blank model counts as read, so the second pass does not ask again.
  EXPECT_EQ(std::count(all.begin(), all.end(), "-s A shell getprop ro.product.model"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), AdbWorld::broadcast("A", 0)), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), AdbWorld::broadcast("F", 1)), 0);
}

// B keeps its saved slot 2 and becomes phone 3. A takes slot 0 although it is listed last. C is
// unauthorized and has no saved slot, so it gets number 0, which sorts to the end and not to the
// front.
TEST(AndroidStep, PublishedByNumberWithoutNumbersLast) {
  AdbWorld world;
  test::write_text(world.env.slots_file(), R"({"B":2})");
  world.context.slots = load_phone_slots(world.env.slots_file());
  world.fake.play(world.devices({"B\\tdevice", "C\\tunauthorized", "A\\tdevice"}) +
                  "> -s * forward --list\n> -s * forward * *\n");
  world.pass();
  std::vector<std::string> order;
  for (const Phone& p : world.published().phones) {
    order.push_back(p.serial + "=" + std::to_string(p.phone));
  }
  EXPECT_EQ(order, (Lines{"A=1", "B=3", "C=0"}));
}

TEST(AndroidStep, NinthSerialFindsNoFreeLink) {
  AdbWorld world;
  test::write_text(world.env.slots_file(),
                   R"({"s0":0,"s1":1,"s2":2,"s3":3,"s4":4,"s5":5,"s6":6,"s7":7})");
  world.context.slots = load_phone_slots(world.env.slots_file());
  // N9 is listed before s3, but the saved slots of phones that are not plugged in count as taken
  // too, so it finds none free.
  world.fake.play(world.devices({"N9\\tdevice", "s3\\tdevice"}) +
                  "> -s * forward --list\n> -s * forward * *\n");
  const std::string full = "No free link for N9: 8 phones is the most. Unplug one.";
  world.pass();
  Lines log = world.new_log();
  // The first of the three lines is the "Using adb" one.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], full);
  EXPECT_EQ(log[2], "Phone 4 linked: phone (s3)  ->  http://127.0.0.1:8585/");
  world.pass();
  EXPECT_TRUE(world.new_log().empty());  // the key holds while a phone is seen

  const std::vector<Phone> phones = world.published().phones;
  ASSERT_EQ(phones.size(), 2u);
  // s3 is phone 4 and N9 has number 0, so the order of adb's list is turned round.
  EXPECT_EQ(phones[0].serial, "s3");
  EXPECT_EQ(phones[1].serial, "N9");
  EXPECT_EQ(phones[1].phone, 0);
  EXPECT_EQ(phones[1].state, "full");
  EXPECT_EQ(phones[1].message, full);
  EXPECT_EQ(phones[1].url, std::nullopt);
  // Without a slot there are no ports to forward, so adb is never called for this serial, not even
  // to list its forwards.
  for (const std::string& call : world.fake.calls()) {
    EXPECT_EQ(call.find("-s N9"), std::string::npos) << call;
  }
}

// A hung adb is stopped at the time limit; the user reads why the phone went, once for each
// spell of hanging however many passes it lasts, and again for a later one.
TEST(AndroidStep, AStoppedAdbIsLoggedOncePerHang) {
  AdbWorld world;
  // Keeps the three hanging passes short. The limit also appears in the message, as "1 seconds".
  world.context.adb_time_limit = 1000ms;
  const std::string hung = "> devices\nout List of devices attached\\r\\n\nhang\n";
  // One list for each of the five passes: answer, hang, hang, answer, hang.
  world.fake.play(world.devices({"R58\\tdevice"}) + hung + hung +
                  world.devices({"R58\\tdevice"}) + hung + kForwardsR58 + kPixelR58);
  const std::string stopped = "adb did not answer within 1 seconds and was stopped";
  const std::string linked = "Phone 1 linked: Pixel 7 (R58)  ->  http://127.0.0.1:8555/";

  world.pass();
  EXPECT_EQ(world.new_log().back(), linked);
  world.pass();
  // The reason comes before its effects: a stopped run gives an empty list, which unplugs the
  // phone and starts the waiting.
  EXPECT_EQ(world.new_log(), (Lines{stopped, "Phone 1 unplugged (R58).", kWaitingText}));
  EXPECT_TRUE(world.published().phones.empty());
  world.pass();  // still hanging: nothing new, although the idle pass empties the other keys
  EXPECT_TRUE(world.new_log().empty());
  world.pass();  // adb answers again
  EXPECT_EQ(world.new_log(), Lines{linked});
  world.pass();  // a new hang
  // The good pass in between ended the first spell, so the same three lines are due again.
  EXPECT_EQ(world.new_log(), (Lines{stopped, "Phone 1 unplugged (R58).", kWaitingText}));
}

TEST(AndroidStep, AFailedSaveIsLoggedOnceAndTheSlotHolds) {
  AdbWorld world;
  // A folder where the file should be: it cannot be replaced.
  std::filesystem::create_directories(world.env.slots_file());
  world.fake.play(world.devices({"R58\\tdevice"}) + kForwardsR58 + kPixelR58);
  world.pass();
  world.pass();
  const Lines log = world.new_log();
  // Two passes give three lines, "Using adb" being the first. The failed save is not reported a
  // second time and does not keep the phone from linking.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "Could not save " + world.env.slots_file().string() + ": Is a directory");
  EXPECT_EQ(log[2], "Phone 1 linked: Pixel 7 (R58)  ->  http://127.0.0.1:8555/");
  // The slot is held in memory, so the phone has its number without the file.
  EXPECT_EQ(world.published().phones.at(0).phone, 1);
}

TEST(AndroidStep, OlderHelperRunningAtStartThenGoneLinksOnTheNextPass) {
  AdbWorld world;
  world.fake.play(world.devices({"R58\\tdevice"}) + kForwardsR58 + kPixelR58);
  // Taken before the first pass, so that pass already finds the lock held by another.
  auto helper = std::make_unique<test::HeldLock>(platform::named_mutex_path(kLegacyMutexName));
  for (int i = 0; i < 3; ++i) world.pass();
  EXPECT_EQ(world.new_log(), Lines{kLegacyRunningText});
  EXPECT_TRUE(world.new_calls().empty());  // adb was never asked
  EXPECT_TRUE(world.published().legacy_running);
  EXPECT_TRUE(world.published().phones.empty());

  // Lets go of the lock; the next pass has to notice this by itself, without a restart.
  helper.reset();
  world.pass();
  const Snapshot published = world.published();
  EXPECT_FALSE(published.legacy_running);
  ASSERT_EQ(published.phones.size(), 1u);
  EXPECT_EQ(published.phones[0].state, "linked");
  const Lines log = world.new_log();
  // "Using adb" appears only now, ahead of the link, because the earlier passes ended before they
  // reached adb.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "Phone 1 linked: Pixel 7 (R58)  ->  http://127.0.0.1:8555/");
}

}  // namespace
}  // namespace quenlix
