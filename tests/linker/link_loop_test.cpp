#include "linker/link_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "linker/cable_fixture.h"

namespace quenlix {
namespace {

struct RecordingEvents : LinkEvents {
  std::vector<std::string> states;
  std::vector<Snapshot> tooltips;
  void emit_state(const std::string& json) override { states.push_back(json); }
  void snapshot_changed(const Snapshot& s) override { tooltips.push_back(s); }
};

// Each pause runs the hook for the pass just finished (0 first) instead of waiting.
LinkSleep hooked_sleep(std::vector<std::chrono::milliseconds>& pauses,
                       std::function<void(std::size_t)> hook = {}) {
  return [&pauses, hook](std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    if (hook) hook(pauses.size() - 1);
  };
}

TEST(LinkLoop, FirstPassSendsStateThenOnlyChanges) {
  test::CableEnv env;  // no adb anywhere, no older helper
  RecordingEvents events;
  std::vector<std::chrono::milliseconds> pauses;
  LinkContext context = new_link_context(phone_slots_path(env.shared()));
  link_loop(env.shared(), events, context, hooked_sleep(pauses), 4);

  // Nothing changes after the first pass (no adb, no phone, no log line).
  ASSERT_EQ(events.states.size(), 1u);
  ASSERT_EQ(events.tooltips.size(), 1u);
  EXPECT_EQ(events.states[0], serialize_snapshot(events.tooltips[0]));
  EXPECT_EQ(events.tooltips[0].adb_state, "missing");
  EXPECT_EQ(events.tooltips[0].iphone_state, "missing");
  ASSERT_TRUE(events.tooltips[0].obs.has_value());  // a full snapshot, OBS status included
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(2)));
}

TEST(LinkLoop, ChangesFromOtherThreadsGiveOneStateAfterTheNextPass) {
  test::CableEnv env;
  Shared& shared = env.shared();
  RecordingEvents events;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::size_t> states_seen_at_pause;
  // After pass 1 another thread logs a line; after pass 3 another thread changes the OBS
  // status. Each shows up once, in the pass that follows.
  auto hook = [&](std::size_t pass) {
    states_seen_at_pause.push_back(events.states.size());
    if (pass == 1) std::thread([&] { shared.logger.log("Phone 1 added to OBS."); }).join();
    if (pass == 3) {
      std::thread([&] {
        std::lock_guard lock(shared.obs_link.status_mutex);
        shared.obs_link.status.state = "connected";
        shared.obs_link.status.version = "30.0.0";
      }).join();
    }
  };
  LinkContext context = new_link_context(phone_slots_path(shared));
  link_loop(shared, events, context, hooked_sleep(pauses, hook), 6);

  EXPECT_EQ(states_seen_at_pause, (std::vector<std::size_t>{1, 1, 2, 2, 3, 3}));
  ASSERT_EQ(events.tooltips.size(), 3u);
  ASSERT_FALSE(events.tooltips[1].activity.empty());
  EXPECT_NE(events.tooltips[1].activity[0].find("Phone 1 added to OBS."), std::string::npos);
  EXPECT_EQ(events.tooltips[2].obs->state, "connected");
  EXPECT_NE(events.states[2].find(R"("obs":{"state":"connected","version":"30.0.0")"),
            std::string::npos);
}

TEST(LinkLoop, LoggingWhileThePassRunsIsSafe) {
  // A thread that logs without pause while the loop runs: every line it writes before the
  // final pass reaches the last state sent.
  test::CableEnv env;
  Shared& shared = env.shared();
  RecordingEvents events;
  std::vector<std::chrono::milliseconds> pauses;
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!done.load()) {
      shared.logger.log("line " + std::to_string(written.fetch_add(1)));
      std::this_thread::yield();
    }
  });
  LinkContext context = new_link_context(phone_slots_path(shared));
  link_loop(shared, events, context,
            hooked_sleep(pauses,
                         [&](std::size_t pass) {
                           if (pass != 8) return;
                           done.store(true);
                           writer.join();
                         }),
            10);
  EXPECT_GE(events.states.size(), 1u);
  EXPECT_EQ(events.states.back(), serialize_snapshot(snapshot(shared)));
}

TEST(LinkLoop, FailedDownloadStaysVisibleWhileAdbIsMissing) {
  test::CableEnv env;
  Shared& shared = env.shared();
  set_adb_failed(shared, "first");
  set_adb_failed(shared, "Download failed: no network");
  RecordingEvents events;
  std::vector<std::chrono::milliseconds> pauses;
  LinkContext context = new_link_context(phone_slots_path(shared));
  link_loop(shared, events, context, hooked_sleep(pauses), 2);
  ASSERT_EQ(events.tooltips.size(), 1u);
  EXPECT_EQ(events.tooltips[0].adb_state, "failed");
  EXPECT_EQ(events.tooltips[0].adb_error, "Download failed: no network");
  EXPECT_EQ(events.tooltips[0].adb_path, std::nullopt);
}

}  // namespace
}  // namespace quenlix
