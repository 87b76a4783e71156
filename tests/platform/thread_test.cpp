/*
 * Starts threads through start_named_thread() and lets each one report on itself from the inside.
 * The tests cover the name and stack size a thread gets, a thread whose handle is dropped while it
 * runs, and stack sizes that cannot be granted.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>

namespace quenlix::platform {
namespace {

struct Seen {
  std::string name;
  std::size_t stack = 0;
};

// What the running thread itself sees of its name and stack.
Seen look_at_self() {
  Seen seen;
  // Room for more than the 16 bytes, with the closing zero, that Linux keeps of a name.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen.name = name;
  pthread_attr_t attr;
  // If the attributes cannot be read, stack stays 0 and a case that asked for a size fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen.stack);
    pthread_attr_destroy(&attr);
  }
  return seen;
}

TEST(NamedThread, RunsWithItsNameAndStackSize) {
  struct Case {
    std::string name;
    std::size_t stack;
    std::string expected_name;
  };
  const Case cases[] = {
      {"context", 8u << 20, "context"},
      {"cable-link", 0, "cable-link"},
      {"obs", 256u << 10, "obs"},
      // The system keeps 15 bytes; a longer name is cut, not refused.
      {"a-name-longer-than-fifteen", 1u << 20, "a-name-longer-t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    // The thread writes to seen by reference; the join below makes that write visible before it is
    // read.
    auto thread = start_named_thread(c.name, c.stack, [&] { seen = look_at_self(); });
    ASSERT_TRUE(thread.ok()) << thread.error();
    ASSERT_TRUE(thread->joinable());
    thread->join();
    EXPECT_FALSE(thread->joinable());
    EXPECT_EQ(seen.name, c.expected_name);
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer enlarges every thread's stack for itself
    // 0 leaves the size to the system, so there is no fixed number to compare with.
    if (c.stack != 0) {
      EXPECT_EQ(seen.stack, c.stack);
    }
#endif
  }
}

TEST(NamedThread, DroppedHandleLetsTheThreadRunOn) {
  std::promise<void> go;
  std::promise<std::string> done;
  {
    // Both promises are declared outside the block, so they outlive the handle the thread is cut
    // loose from.
    auto thread = start_named_thread("detached", 0, [&] {
      go.get_future().wait();
      done.set_value(look_at_self().name);
    });
    ASSERT_TRUE(thread.ok()) << thread.error();
  }  // handle dropped while the thread still waits
  go.set_value();
  auto name = done.get_future();
  ASSERT_EQ(name.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(name.get(), "detached");
}

TEST(NamedThread, StackThatCannotBeHadIsAnErrorAndNothingRuns) {
  // 2^50 bytes is a million GiB; SIZE_MAX cannot even be rounded up to a whole page without
  // wrapping round.
  for (std::size_t stack : {std::size_t{1} << 50, SIZE_MAX}) {
    bool ran = false;
    auto thread = start_named_thread("huge", stack, [&] { ran = true; });
    ASSERT_FALSE(thread.ok());
    EXPECT_FALSE(thread.error().empty());
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace quenlix::platform
