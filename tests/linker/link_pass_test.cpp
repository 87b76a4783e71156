#include "linker/link_pass.h"

#include <gtest/gtest.h>

#include "linker/adb_download.h"
#include "linker/adb_world.h"
#include "linker/cable_fixture.h"
#include "linker/held_lock.h"
#include "linker/legacy.h"
#include "linker/link_loop.h"
#include "platform/named_mutex.h"

namespace quenlix {
namespace {

Phone row(std::string serial, std::uint8_t number, std::string kind) {
  Phone p;
  p.serial = std::move(serial);
  p.phone = number;
  p.kind = std::move(kind);
  p.state = "linked";
  return p;
}

std::vector<std::string> order_of(const std::vector<Phone>& phones) {
  std::vector<std::string> out;
  for (const Phone& p : phones) out.push_back(p.serial + "=" + std::to_string(p.phone));
  return out;
}

TEST(OrderedPhones, NumbersFirstThenRowsWithoutOneAndroidBeforeIphone) {
  struct Case {
    std::vector<Phone> android, iphone;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{row("a3", 3, "android"), row("a0", 0, "android")},
       {row("i1", 1, "iphone"), row("i0", 0, "iphone")},
       {"i1=1", "a3=3", "a0=0", "i0=0"}},
      // Equal numbers keep their order (hand-edited slots can clash), Android first.
      {{row("x", 2, "android"), row("y", 2, "android")},
       {row("z", 2, "iphone")},
       {"x=2", "y=2", "z=2"}},
      {{row("a", 0, "android"), row("b", 0, "android")},
       {row("c", 0, "iphone"), row("d", 8, "iphone")},
       {"d=8", "a=0", "b=0", "c=0"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order_of(ordered_phones(c.android, c.iphone)), c.expected);
  }
}

// The older helper holds its named mutex from another process.
TEST(LinkPassLegacy, HelperRunningPublishesItAloneAndLogsOnce) {
  test::CableEnv env;
  Shared& shared = env.shared();
  // Its shortcut is there too: published as legacy_autostart.
  test::write_text(env.root() / "config" / kLegacyShortcutPath, "lnk");
  auto helper = std::make_unique<test::HeldLock>(platform::named_mutex_path(kLegacyMutexName));
  {
    std::lock_guard lock(shared.link_state_mutex);
    shared.link_state.phones = {row("old", 1, "android")};
  }
  LinkContext context;
  const std::filesystem::path slots = env.slots_file();
  for (int pass = 0; pass < 3; ++pass) link_tick(shared, context, slots);

  {
    std::lock_guard lock(shared.link_state_mutex);
    EXPECT_TRUE(shared.link_state.legacy_running);
    EXPECT_TRUE(shared.link_state.legacy_autostart);
    EXPECT_TRUE(shared.link_state.phones.empty());
    EXPECT_EQ(shared.link_state.adb_state, "missing");
    EXPECT_EQ(shared.link_state.iphone_state, "");
  }
  EXPECT_EQ(env.log_messages(), std::vector<std::string>{kLegacyRunningText});
  EXPECT_EQ(shared.legacy_mutex, nullptr);

  // The helper ends: the next pass takes its mutex and goes on as usual.
  helper->release();
  link_tick(shared, context, slots);
  {
    std::lock_guard lock(shared.link_state_mutex);
    EXPECT_FALSE(shared.link_state.legacy_running);
    EXPECT_EQ(shared.link_state.iphone_state, "missing");
  }
  EXPECT_NE(shared.legacy_mutex, nullptr);
  EXPECT_FALSE(context.logged_keys.contains(kLegacyKey));

  // Held now, it is never asked for again: a new holder cannot take it, passes go on.
  EXPECT_EQ(platform::NamedMutex::try_create(kLegacyMutexName), nullptr);
  link_tick(shared, context, slots);
  std::lock_guard lock(shared.link_state_mutex);
  EXPECT_FALSE(shared.link_state.legacy_running);
}

TEST(LinkPassLegacy, HelperFoundAgainAfterReleaseEndsTheIphoneLinks) {
  test::CableEnv env;
  Shared& shared = env.shared();
  LinkContext context;
  const std::filesystem::path slots = env.slots_file();
  link_tick(shared, context, slots);
  ASSERT_NE(shared.legacy_mutex, nullptr);

  release_legacy_lock(shared);
  test::HeldLock helper(platform::named_mutex_path(kLegacyMutexName));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  context.iphone_links.emplace(
      "00008101", IphoneLink(std::make_shared<std::atomic<std::uint64_t>>(3), stop, 0));
  context.android_links["R58"] = 0;
  link_tick(shared, context, slots);

  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(context.iphone_links.empty());
  EXPECT_EQ(context.android_links.size(), 1u);  // the Android step did not run
  std::lock_guard lock(shared.link_state_mutex);
  EXPECT_TRUE(shared.link_state.legacy_running);
  EXPECT_FALSE(shared.link_state.legacy_autostart);
}

// The download command lands after the pass searched for adb and found none, before it
// publishes: the pass must not turn the command's "downloading" into "missing".
TEST(LinkPassNoAdb, ADownloadStartedDuringThePassStaysVisible) {
  test::CableEnv env;
  Shared& shared = env.shared();
  LinkContext context;
  std::function<void()> body;
  AdbDownloadOptions options;
  options.start_thread = [&body](std::function<void()> f) {
    body = std::move(f);  // the download itself never runs here
    return success();
  };
  context.after_adb_search = [&] { download_adb(shared, options); };
  link_tick(shared, context, env.slots_file());

  ASSERT_TRUE(body);
  std::lock_guard lock(shared.link_state_mutex);
  EXPECT_EQ(shared.link_state.adb_state, "downloading");
  EXPECT_EQ(shared.link_state.adb_path, std::nullopt);
}

// Passes without adb: the adb word by what the download side last set.
TEST(LinkPassNoAdb, DownloadStatesStayUntilAdbIsFound) {
  struct Case {
    const char* name;
    std::string adb_state_before;
    bool downloading;
    std::optional<std::string> error_before;
    std::string adb_state_after;
  };
  const std::vector<Case> cases = {
      {"nothing", "missing", false, std::nullopt, "missing"},
      {"was ready", "ready", false, std::nullopt, "missing"},
      {"downloading", "downloading", true, std::nullopt, "downloading"},
      {"failed", "failed", false, "Download failed: 404", "failed"},
      // A new download after a failure: the flag keeps "failed" as it is too.
      {"failed, flag set", "failed", true, "Download failed: 404", "failed"},
      // The flag alone (the command sets it before the word): the word stays.
      {"flag only", "ready", true, std::nullopt, "ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CableEnv env;
    Shared& shared = env.shared();
    {
      std::lock_guard lock(shared.link_state_mutex);
      shared.link_state.adb_state = c.adb_state_before;
      shared.link_state.adb_path = "/gone/adb";
      shared.link_state.adb_error = c.error_before;
      shared.link_state.phones = {row("R58", 1, "android")};
    }
    shared.adb_downloading = c.downloading;
    LinkContext context;
    context.android_links["R58"] = 0;
    context.logged_keys.insert("auth:X");
    link_tick(shared, context, env.slots_file());

    std::lock_guard lock(shared.link_state_mutex);
    EXPECT_EQ(shared.link_state.adb_state, c.adb_state_after);
    EXPECT_EQ(shared.link_state.adb_path, std::nullopt);
    EXPECT_EQ(shared.link_state.adb_error, c.error_before);
    EXPECT_EQ(shared.link_state.iphone_state, "missing");
    EXPECT_TRUE(shared.link_state.phones.empty());
    // A pass that ends early touches neither the links nor the keys, and writes no line.
    EXPECT_EQ(context.android_links.size(), 1u);
    EXPECT_TRUE(context.logged_keys.contains("auth:X"));
    EXPECT_FALSE(context.adb_started);
    const std::vector<std::string> log = env.log_messages();
    ASSERT_EQ(log.size(), 1u);  // only the iPhone step's own line
    EXPECT_TRUE(log[0].starts_with("No iPhone link: Apple's USB service is not running ("))
        << log[0];
  }
}

// An adb this user may not run, ahead of one that runs on PATH: the second is used, and the
// first is named once, with the reason.
TEST(LinkPassAdb, FileThatMayNotRunIsPassedOverAndSaidOnce) {
  test::AdbWorld world;
  const std::filesystem::path unusable = world.env.root() / "first" / "adb";
  test::write_text(unusable, "#!/bin/sh\n");
  std::filesystem::permissions(
      unusable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  test::ScopedEnv path("PATH",
                       unusable.parent_path().string() + ":" + world.env.bin_dir().string());
  world.fake.play(test::AdbWorld::devices({}));
  const std::string passed_over =
      "Passed over " + unusable.string() + ": this user may not run it (Permission denied).";
  const std::string adb = (world.env.bin_dir() / "adb").string();

  world.pass();
  EXPECT_EQ(world.published().adb_state, "ready");
  EXPECT_EQ(world.published().adb_path, adb);
  EXPECT_EQ(world.new_log(),
            (std::vector<std::string>{passed_over, "Using adb: " + adb, kWaitingText}));
  world.pass();
  EXPECT_TRUE(world.new_log().empty());

  // With the working one gone, the search runs on every pass and says it once more only.
  world.remove_adb(world.env.bin_dir());
  world.pass();
  world.pass();
  EXPECT_EQ(world.published().adb_state, "missing");
  EXPECT_EQ(world.new_log(), std::vector<std::string>{passed_over});
}

// usbmuxd not answering is said once, also across idle passes that empty the other keys.
TEST(LinkPassKeys, UsbmuxdLineOnceWhileIdlePassesEmptyTheOtherKeys) {
  test::AdbWorld world;
  world.fake.play(test::AdbWorld::devices({}));
  for (int i = 0; i < 4; ++i) world.pass();
  int usbmux_lines = 0;
  for (const std::string& line : world.env.log_messages()) {
    if (line.starts_with("No iPhone link: Apple's USB service is not running (")) ++usbmux_lines;
  }
  EXPECT_EQ(usbmux_lines, 1);
  EXPECT_EQ(world.new_log(),
            (std::vector<std::string>{"Using adb: " + (world.env.bin_dir() / "adb").string(),
                                      kWaitingText}));
  EXPECT_EQ(world.context.logged_keys, std::set<std::string>{"usbmux"});
  EXPECT_EQ(world.published().iphone_state, "missing");
}

}  // namespace
}  // namespace quenlix
