// The framework's core through its headless twin: the answering of page calls, the window
// hook, events from worker threads, the run loop and plugins.

#include <gtest/gtest.h>

#include <thread>

#include "framework/app.h"
#include "framework/headless/headless.h"

namespace quenlix::framework {
namespace {

// Permissions map a command to the label patterns that may call it. plugin:menu|new is allowed
// here although the framework does not offer it, so the tests can tell that refusal from "not
// allowed". The "m*" entry lets a command pass through a pattern instead of an exact label.
AppContext test_context() {
  AppContext c;
  c.product_name = "Test App";
  c.version = "0.1.1";
  c.identifier = "com.example.test";
  c.windows.push_back(WindowConfig{"main", "index.html", "Test App", 460, 640, 380, 480, true,
                                   false});
  c.permissions.allowed["plugin:event|listen"] = {"main"};
  c.permissions.allowed["plugin:event|emit"] = {"main"};
  c.permissions.allowed["plugin:menu|new"] = {"main"};
  c.permissions.allowed["plugin:window|is_visible"] = {"m*"};
  return c;
}

// State handed to the builder and found again by its type through app.state<Counter>().
struct Counter {
  int calls = 0;
};

// Uses EXPECT because gtest's ASSERT macros return without a value, which a function returning App
// cannot do.
App build(Builder& b) {
  auto app = b.build_headless(test_context());
  EXPECT_TRUE(app.ok());
  return std::move(app.value());
}

TEST(HeadlessApp, AnswersEveryKindOfPageCall) {
  // Declared before the app and so destroyed after it; the handler counts in this very object,
  // which the last check reads.
  Counter counter;
  Builder b;
  b.manage(counter).invoke_handler(
      [](std::string_view name, const nlohmann::json& args,
         AppHandle& app) -> std::optional<Result<std::string>> {
        // The handler has three kinds of answer: JSON text for success, fail() for a rejection,
        // and nullopt for a name it does not know, which the caller sees as "Unknown command".
        if (name == "count") {
          ++app.state<Counter>()->calls;
          return std::string("null");
        }
        if (name == "echo") return args.dump();
        if (name == "broken") return fail("it broke");
        // Succeeds with broken JSON on purpose: the framework has to check the handler's answer
        // and reject it.
        if (name == "not_json") return std::string("{");
        return std::nullopt;
      });
  App app = build(b);
  Headless& h = *app.headless();

  struct Case {
    std::string label, command, args;
    bool ok;
    std::string answer;  // the result's JSON text, or a part of the rejection text
  };
  // Names must match exactly, so "Count" and "count " are unknown. Empty arguments reach the
  // handler as {}, while broken JSON and a non-object are rejected.
  const std::vector<Case> cases = {
      {"main", "count", "{}", true, "null"},
      {"main", "echo", R"({"phone":3})", true, R"({"phone":3})"},
      {"main", "echo", "", true, "{}"},
      {"main", "broken", "{}", false, "it broke"},
      {"main", "not_json", "{}", false, "not JSON"},
      {"main", "Count", "{}", false, "Unknown command \"Count\""},
      {"main", "count ", "{}", false, "Unknown command"},
      {"main", "echo", "{\"phone\":", false, "could not be read as JSON"},
      {"main", "echo", "[1]", false, "must be a JSON object"},
      {"main", "plugin:clipboard-manager|read_text", "{}", false, "not allowed"},
      {"other", "plugin:event|listen", R"({"event":"state"})", false, "not allowed"},
      {"main", "plugin:event|listen", R"({"event":"state"})", true, "1"},
      {"main", "plugin:event|listen", R"({})", false, "\"event\""},
      {"main", "plugin:menu|new", "{}", false, "does not offer"},
      {"main", "plugin:window|is_visible", "{}", true, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    auto r = h.invoke(c.label, c.command, c.args);
    // Has to stop the test on a mismatch, because the lines below take value() or error()
    // according to c.ok.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value() : r.error());
    if (c.ok) {
      EXPECT_EQ(r.value(), c.answer);
    } else {
      // Rejections are matched by a part of their text, so the wording around it may change.
      EXPECT_NE(r.error().find(c.answer), std::string::npos) << r.error();
    }
  }
  // Only the exact "count" row may have run the handler's counting branch; another such row would
  // change this number.
  EXPECT_EQ(counter.calls, 1);
}

TEST(HeadlessApp, CloseRequestCanBeCancelledByTheHook) {
  Builder b;
  b.on_window_event([](Window& w, WindowEvent& e) {
    if (e.kind() == WindowEvent::Kind::CloseRequested) {
      // Cancelling keeps the window alive, and hiding it makes it look closed to the user.
      e.prevent_close();
      (void)w.hide();
    }
  });
  App app = build(b);
  auto w = app.headless()->window("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible());  // created hidden
  auto handle = app.handle();
  auto main = handle.window("main");
  ASSERT_TRUE(main);
  // Shown first, so that being invisible after the close request proves the hook ran and is not
  // just the starting state.
  ASSERT_TRUE(main->show().ok());
  EXPECT_FALSE(app.headless()->request_close("main"));
  EXPECT_FALSE(w->visible());
  // `w` records what is done through the app's own window handle: show from the test, hide from
  // the hook.
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"show", "hide"}));
  EXPECT_EQ(handle.window("nope"), nullptr);
}

TEST(HeadlessApp, EventsFromWorkerThreadsKeepTheirOrder) {
  Builder b;
  App app = build(b);
  AppHandle handle = app.handle();
  // The handle is captured by value, so the thread works on its own copy.
  std::thread worker([handle] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(handle.emit("state", std::to_string(i)).ok());
    // Must fail without leaving an event; the count of exactly 100 below depends on it.
    EXPECT_FALSE(handle.emit("state", "{not json").ok());
  });
  // Joined before the events are read, so every emit has finished by then.
  worker.join();
  auto events = app.headless()->events();
  ASSERT_EQ(events.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(events[i].payload, std::to_string(i));
  // The page's own emit reaches the same list.
  ASSERT_TRUE(app.headless()->invoke("main", "plugin:event|emit",
                                     R"({"event":"x","payload":{"a":1}})").ok());
  EXPECT_EQ(app.headless()->events().back().payload, R"({"a":1})");
}

// Its before_ui answer decides whether the launch goes on, and `inits` shows how often init ran.
class CountingPlugin : public Plugin {
 public:
  explicit CountingPlugin(bool go_on) : go_on_(go_on) {}
  std::string name() const override { return "counting"; }
  Result<bool> before_ui(const AppContext&) override { return go_on_; }
  Status init(AppHandle&) override {
    ++inits;
    return success();
  }
  int inits = 0;

 private:
  bool go_on_;
};

TEST(HeadlessApp, RunsSetupThenUiTasksUntilExitAndSendsExitLast) {
  // The test keeps its own shared pointer, so `inits` can still be read after the run.
  auto plugin = std::make_shared<CountingPlugin>(true);
  std::vector<std::string> order;
  Builder b;
  b.plugin(plugin).setup([&](AppHandle& app) {
    order.push_back("setup");
    // Both lambdas copy the handle, since the detached thread may outlive this setup call. The
    // exit may be queued before the loop begins, yet the expected order still has "ready" ahead of
    // it.
    std::thread([app] { app.run_on_ui_thread([app] { app.exit(3); }); }).detach();
    return success();
  });
  App app = build(b);
  EXPECT_EQ(app.handle().plugin<CountingPlugin>(), plugin.get());
  int code = app.run([&](AppHandle&, const RunEvent& e) {
    order.push_back(e.kind == RunEvent::Kind::Ready           ? "ready"
                    : e.kind == RunEvent::Kind::ExitRequested ? "exit-requested"
                                                              : "exit");
  });
  // The number given to exit(3) comes back as the result of run.
  EXPECT_EQ(code, 3);
  EXPECT_EQ(plugin->inits, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "exit-requested", "exit"}));
}

TEST(HeadlessApp, FailingSetupEndsTheRunAndAPluginCanEndTheLaunch) {
  Builder b;
  b.setup([](AppHandle&) -> Status { return fail("no tray"); });
  App app = build(b);
  // A failed setup makes run return 1, here without any event callback.
  EXPECT_EQ(app.run(nullptr), 1);

  Builder second;
  second.plugin(std::make_shared<CountingPlugin>(false));
  // Building still succeeds when a plugin declines the launch; the headless twin only records that
  // it ended.
  App ended = build(second);
  EXPECT_TRUE(ended.headless()->ended_at_build());
}

TEST(LabelPattern, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // A pattern has to cover the whole label, in the same case: "main" matches neither "main2" nor
  // "Main". A star also stands for nothing, so "*" matches the empty label, and "ma?n" takes one
  // character for the question mark.
  for (const Case& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "main2", false},
                                         {"main", "Main", false},
                                         {"m*", "main", true},
                                         {"*", "", true},
                                         {"ma?n", "main", true},
                                         {"*n", "main", true},
                                         {"*x*", "main", false}}) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
  }
}

}  // namespace
}  // namespace quenlix::framework
