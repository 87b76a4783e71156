/*
 * Checks when a keyed message is logged again and when dropping a link tells its listener to stop.
 * The link tests watch from the listener's side: it keeps its own shared pointers to the device id
 * and stop flag, so the use counts show whether the link has let go of them. Links are dropped,
 * moved and destroyed along with their context.
 */
#include "linker/link_context.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quenlix {
namespace {

TEST(LogOnce, WritesAKeyedMessageOnlyUntilTheKeyLeaves) {
  test::TempDir dir;
  log::Logger logger = log::Logger::create(dir / "x.log");
  LinkContext context;
  EXPECT_TRUE(log_once(context, logger, "auth:R58", "Phone R58: allow"));
  // Same key, also with another text: nothing more.
  EXPECT_FALSE(log_once(context, logger, "auth:R58", "Phone R58: allow"));
  EXPECT_FALSE(log_once(context, logger, "auth:R58", "something else"));
  EXPECT_TRUE(log_once(context, logger, "off:R58", "Phone R58: connecting"));
  // Erasing the key is what lets the message through again; the next call puts the key back.
  context.logged_keys.erase("auth:R58");
  EXPECT_TRUE(log_once(context, logger, "auth:R58", "Phone R58: allow"));

  const std::vector<std::string> recent = logger.recent();
  // Five calls, of which two were held back by their key.
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_TRUE(recent[0].ends_with("  Phone R58: allow"));
  EXPECT_TRUE(recent[1].ends_with("  Phone R58: connecting"));
  EXPECT_TRUE(recent[2].ends_with("  Phone R58: allow"));
  EXPECT_EQ(context.logged_keys, (std::set<std::string>{"auth:R58", "off:R58"}));
}

// What a listener thread holds of its link.
struct ListenerSide {
  std::shared_ptr<std::atomic<std::uint64_t>> device_id =
      std::make_shared<std::atomic<std::uint64_t>>(7);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The link gets copies of both pointers, taking each use count from 1 to 2.
  IphoneLink link(std::uint8_t slot) const { return IphoneLink(device_id, stop, slot); }
  // True once the flag is set and both counts are back to 1, meaning the link has released its
  // shares.
  bool stopped_and_alone() const {
    return stop->load() && stop.use_count() == 1 && device_id.use_count() == 1;
  }
};

TEST(IphoneLinkEnd, EveryWayOfDroppingALinkStopsItsListener) {
  const std::vector<std::pair<const char*, std::function<void(std::map<std::string, IphoneLink>&)>>>
      ways = {
          {"erase", [](auto& links) { links.erase("A"); }},
          {"clear", [](auto& links) { links.clear(); }},
          {"stop_iphone_links", [](auto& links) { stop_iphone_links(links); }},
          {"stop_iphone_link", [](auto& links) { stop_iphone_link(links.at("A")); }},
          {"replace",
           [](auto& links) {
             // The replacement link outlives this local in the map; what matters is that the
             // overwritten link stops its own listener.
             ListenerSide other;
             links.insert_or_assign("A", other.link(3));
           }},
      };
  for (const auto& [name, drop] : ways) {
    SCOPED_TRACE(name);
    // Fresh for each way, so a flag set by one cannot satisfy the next.
    ListenerSide a, b;
    std::map<std::string, IphoneLink> links;
    links.emplace("A", a.link(0));
    links.emplace("B", b.link(1));
    EXPECT_FALSE(a.stop->load());
    EXPECT_EQ(a.stop.use_count(), 2);
    drop(links);
    // Holds for stop_iphone_link too, although that call leaves the entry for A in the map.
    EXPECT_TRUE(a.stopped_and_alone());
    const bool b_kept = links.contains("B");
    // B's listener may stop only if B left the map: erasing A keeps it running, clear ends it.
    EXPECT_EQ(b.stop->load(), !b_kept);
  }
}

TEST(IphoneLinkEnd, MovingALinkKeepsItRunning) {
  ListenerSide a;
  std::map<std::string, IphoneLink> links;
  IphoneLink link = a.link(2);
  links.emplace("A", std::move(link));
  IphoneLink moved = std::move(links.at("A"));
  links.erase("A");  // the moved-from entry holds nothing
  EXPECT_FALSE(a.stop->load());
  EXPECT_EQ(moved.slot, 2);
  // The id is shared, so a value stored through the moved link reaches the listener.
  moved.device_id->store(9);
  EXPECT_EQ(a.device_id->load(), 9u);
  { IphoneLink gone = std::move(moved); }
  // Only the end of the last owner stops the listener; the emptied links before it did not.
  EXPECT_TRUE(a.stopped_and_alone());
}

TEST(IphoneLinkEnd, DestroyingTheContextEndsEveryLink) {
  ListenerSide a;
  {
    LinkContext context;
    // No stop function is called here; leaving the scope has to be enough.
    context.iphone_links.emplace("A", a.link(0));
  }
  EXPECT_TRUE(a.stopped_and_alone());
}

}  // namespace
}  // namespace quenlix
