/*
 * Drives the desktop shell without a display: each run builds the application with the shell's own
 * builder and the headless backend, then plays clicks, menu choices, close requests and page calls
 * on it. A test hands its steps to run, which queues them, enters the event loop and returns the
 * exit code. Each run event passes through on_run_event before the fixture's own hook sees it. The
 * worker threads only note their names, and run waits for three such notes before it returns,
 * since the noting uses the fixture.
 */
#include "lib/shell.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "framework/headless/headless.h"
#include "lib/plugins.h"
#include "lib/tooltip.h"
#include "linker/legacy.h"
#include "support/temp_dir.h"

namespace quenlix {
namespace {

using framework::AppHandle;
using framework::MouseButton;
using framework::MouseButtonState;
using framework::TrayIconEvent;

framework::AppContext test_context(std::optional<std::string> icon = std::nullopt) {
  framework::AppContext context;
  context.product_name = "Quenlix for OBS";
  context.version = "0.1.1";
  context.identifier = "com.quenlix.desktop";
  framework::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Quenlix for OBS";
  window.width = 460;
  window.height = 640;
  window.min_width = 380;
  window.min_height = 480;
  // The window starts out hidden, so that a visible one in a test was shown by the shell and not
  // by its configuration.
  window.visible = false;
  context.windows.push_back(window);
  context.icon_png = std::move(icon);
  return context;
}

// A headless application built by the shell's own builder; `steps` run on its UI thread once
// setup has run, then the application ends with exit(0) unless a step ended it already.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quenlix-shell-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    shared_ = Shared::create(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  int run(bool hidden, const std::function<void(AppHandle&)>& steps,
          framework::AppContext context = test_context()) {
    // Worker bodies that only note the thread they run on.
    WorkerBodies workers{[this](AppHandle, Shared&) { note_thread(); },
                         [this](Shared&) { note_thread(); }, [this](AppHandle) { note_thread(); }};
    auto app = make_builder(*shared_, hidden, Backend::Headless, workers)
                   .build_headless(std::move(context));
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
    // A function that returns int cannot use ASSERT_TRUE, so the failure is recorded above and the
    // run is given up with -1.
    if (!app) return -1;
    // Comes from the app that lives in this call, so tests use it, and window() with it, inside
    // their steps and not after run has returned.
    headless_ = app->headless();
    AppHandle handle = app->handle();
    // Queued before the loop starts. A fatal assertion leaves only the steps' own function, so
    // exit(0) still follows and the loop can end.
    handle.run_on_ui_thread([handle, steps]() mutable {
      steps(handle);
      handle.exit(0);
    });
    ++runs_;
    // The hook runs after the shell has handled the event, so it sees the state that the event
    // left behind.
    const int code = app->run([this](AppHandle& h, const framework::RunEvent& e) {
      run_events_.push_back(e.kind);
      on_run_event(*shared_, h, e);
      if (after_run_event_) after_run_event_(e.kind);
    });
    wait_threads();
    return code;
  }

  std::shared_ptr<framework::HeadlessWindow> window() { return headless_->window("main"); }
  // The cast gives null when the icon is missing or not of the headless kind.
  static std::shared_ptr<framework::HeadlessTrayIcon> tray(AppHandle& app) {
    return std::dynamic_pointer_cast<framework::HeadlessTrayIcon>(
        framework::tray_by_id(app, "main"));
  }

  void note_thread() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(threads_mutex_);
    threads_.insert(name);
    ++notes_;
    threads_cv_.notify_all();
  }
  // The three threads of every run so far have noted themselves (they use this fixture).
  std::set<std::string> wait_threads() {
    std::unique_lock lock(threads_mutex_);
    // Notes are counted because the set merges equal names: after two runs it still holds three
    // names, while the count must reach 6. After 60 seconds the set is returned as it stands, so a
    // missing thread shows in a comparison and does not hang the test.
    threads_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return notes_ >= 3 * runs_; });
    return threads_;
  }

  std::mutex threads_mutex_;
  std::condition_variable threads_cv_;
  std::set<std::string> threads_;
  int notes_ = 0;
  int runs_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<Shared> shared_;
  framework::Headless* headless_ = nullptr;
  std::vector<framework::RunEvent::Kind> run_events_;
  std::function<void(framework::RunEvent::Kind)> after_run_event_;  // once each is handled
};

TEST_F(Shell, SetupMakesTheTrayIconAndShowsTheWindowUnlessHidden) {
  for (bool hidden : {false, true}) {
    bool checked = false;
    run(hidden, [&](AppHandle& app) {
      auto icon = tray(app);
      ASSERT_TRUE(icon);
      EXPECT_EQ(icon->tooltip(), "Quenlix for OBS");
      const auto& items = icon->menu().items;
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[0].id, "open");
      EXPECT_EQ(items[0].text, "Open Quenlix for OBS");
      EXPECT_EQ(items[1].id, "quit");
      EXPECT_EQ(items[1].text, "Quit");
      for (const auto& item : items) {
        EXPECT_TRUE(item.enabled);
        EXPECT_EQ(item.accelerator, "");
      }
      EXPECT_FALSE(icon->options().menu_on_left_click);
      EXPECT_FALSE(icon->icon().has_value());
      EXPECT_EQ(window()->visible(), !hidden) << "hidden=" << hidden;
      if (!hidden) {
        EXPECT_EQ(window()->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
        EXPECT_TRUE(window()->focused());
      } else {
        EXPECT_TRUE(window()->calls().empty());
      }
      checked = true;
    });
    // Shows that the steps ran to their end; a loop that never called them would otherwise pass.
    EXPECT_TRUE(checked);
  }
}

TEST_F(Shell, SetupStartsTheWorkerThreadsAndTheUpdater) {
  std::vector<std::string> updates;
  run(true, [&](AppHandle&) {
    // Read in the first step, so the event was sent by then, and not by the worker bodies, which
    // send none in these tests.
    for (const auto& e : headless_->events()) {
      if (e.event == "update") updates.push_back(e.payload);
    }
  });
  EXPECT_EQ(wait_threads(), (std::set<std::string>{"cable-link", "obs", "updates"}));
  EXPECT_EQ(updates, std::vector<std::string>{R"({"state":"idle","current":"0.1.1",)"
                                              R"("version":null,"percent":null,"error":null})"});
}

TEST_F(Shell, TrayIconGetsACopyOfTheWindowIcon) {
  run(
      true, [&](AppHandle& app) { EXPECT_EQ(tray(app)->icon(), std::string("\x89PNG-bytes")); },
      test_context(std::string("\x89PNG-bytes")));
}

TEST_F(Shell, LeftClickReleaseShowsTheWindowOtherEventsDoNothing) {
  run(true, [&](AppHandle& app) {
    auto icon = tray(app);
    TrayIconEvent e;
    e.id = "main";
    // Three other kinds, the press of the left button and both states of the right and middle
    // buttons give 3 + 1 + 4 = 8 events. They are sent while the window is still hidden, so one
    // handled by mistake would show in visible() or calls().
    std::vector<TrayIconEvent> ignored;
    for (auto kind : {TrayIconEvent::Kind::Enter, TrayIconEvent::Kind::Leave,
                      TrayIconEvent::Kind::DoubleClick}) {
      e.kind = kind;
      ignored.push_back(e);
    }
    e.kind = TrayIconEvent::Kind::Click;
    e.button = MouseButton::Left;
    e.button_state = MouseButtonState::Down;  // the press alone
    ignored.push_back(e);
    for (auto button : {MouseButton::Right, MouseButton::Middle}) {
      for (auto state : {MouseButtonState::Down, MouseButtonState::Up}) {
        e.button = button;
        e.button_state = state;
        ignored.push_back(e);
      }
    }
    for (const auto& event : ignored) icon->send(event);
    EXPECT_FALSE(window()->visible());
    EXPECT_TRUE(window()->calls().empty());
    EXPECT_TRUE(icon->click(MouseButton::Right));  // the menu opens, nothing else
    EXPECT_FALSE(window()->visible());

    EXPECT_FALSE(icon->click(MouseButton::Left));  // no menu on a left click
    EXPECT_TRUE(window()->visible());
    EXPECT_EQ(window()->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  });
}

TEST_F(Shell, MenuOpenShowsQuitEndsWithZeroOthersAreIgnored) {
  const int code = run(true, [&](AppHandle& app) {
    auto icon = tray(app);
    // Choices go by the item's id, and case counts: the label's first word, Open, does nothing.
    icon->choose("Open");
    icon->choose("nothing");
    EXPECT_FALSE(window()->visible());
    EXPECT_FALSE(headless_->exit_code().has_value());
    icon->choose("open");
    EXPECT_TRUE(window()->visible());
    icon->choose("quit");
    // The exit code is set as soon as quit is chosen, while the loop still has its exit event to
    // deliver.
    EXPECT_EQ(headless_->exit_code(), 0);
  });
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(run_events_.empty());
  EXPECT_EQ(run_events_.back(), framework::RunEvent::Kind::Exit);
}

// The older helper's mutex stays ours for the whole run and is closed by the exit event (not
// earlier, when quit is chosen), so that the helper can start again once we are gone.
TEST_F(Shell, QuitFreesTheOlderHelpersMutexOnTheExitEvent) {
  test::TempDir runtime;  // the mutex of this test only, not the running application's
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  {
    std::lock_guard lock(shared_->legacy_mutex_mutex);
    shared_->legacy_mutex = claim_legacy_mutex().mutex;
    ASSERT_NE(shared_->legacy_mutex, nullptr);
  }
  // Whether another handle can take the mutex now (it lets go of it again at once).
  auto free_now = [] { return platform::NamedMutex::try_create(kLegacyMutexName) != nullptr; };
  using Kind = framework::RunEvent::Kind;
  std::vector<std::string> after;  // each run event with the mutex's state once it was handled
  after_run_event_ = [&](Kind kind) {
    const char* name = kind == Kind::Ready  ? "ready"
                       : kind == Kind::Exit ? "exit"
                                            : "exit requested";
    after.push_back(std::string(name) + (free_now() ? ": free" : ": held"));
  };

  const int code = run(true, [&](AppHandle& app) {
    EXPECT_FALSE(free_now());
    tray(app)->choose("quit");
    EXPECT_FALSE(free_now()) << "closed before the exit event";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(after, (std::vector<std::string>{"ready: held", "exit requested: held", "exit: free"}));
  std::lock_guard lock(shared_->legacy_mutex_mutex);
  // The exit event must also empty the shared pointer, not just make the name available to others
  // again.
  EXPECT_EQ(shared_->legacy_mutex, nullptr);
}

TEST_F(Shell, CloseHidesAndIsCancelled) {
  run(false, [&](AppHandle&) {
    ASSERT_TRUE(window()->visible());
    // False means that the window was not closed: the shell prevented it and hid the window, and
    // no exit code is set, so the application goes on.
    EXPECT_FALSE(headless_->request_close("main"));
    EXPECT_FALSE(window()->visible());
    EXPECT_FALSE(headless_->exit_code().has_value());
  });
  // Another kind of window event does nothing.
  framework::HeadlessWindow other(test_context().windows[0]);
  framework::WindowEvent focused(framework::WindowEvent::Kind::Focused);
  hide_on_close(other, focused);
  EXPECT_FALSE(focused.close_prevented());
  EXPECT_TRUE(other.calls().empty());
}

TEST_F(Shell, SecondLaunchRestoresAMinimizedWindow) {
  run(false, [&](AppHandle& app) {
    window()->minimize();
    // The second launch is played through the plugin that the shell's builder installed, with no
    // second process started.
    auto* single = app.plugin<framework::SingleInstancePlugin>();
    ASSERT_NE(single, nullptr);
    single->play_second_launch(app, {{"quenlix-desktop", "--hidden"}, "/"});  // changes nothing
    EXPECT_FALSE(window()->minimized());
    EXPECT_TRUE(window()->visible());
    EXPECT_TRUE(window()->focused());
  });
}

TEST_F(Shell, ShowTriesEveryStepWhenOneFails) {
  run(true, [&](AppHandle& app) {
    // The window calls now fail but are still recorded, so the list shows that a failed unminimize
    // does not stop show and set_focus.
    window()->fail_with("no display");
    show_main_window(app);
    EXPECT_EQ(window()->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  });
}

TEST_F(Shell, PageCommandsReachTheDispatcher) {
  run(true, [&](AppHandle&) {
    // Arguments arrive here as JSON text, so this path includes the parsing that a direct call of
    // dispatch_command leaves out.
    auto answer = headless_->invoke("main", "obs_add", R"({"phone":7})");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), "null");
    // Neither refused call may queue a phone, which the set at the end shows by holding 7 alone.
    EXPECT_FALSE(headless_->invoke("main", "OBS_ADD", R"({"phone":7})").ok());
    EXPECT_FALSE(headless_->invoke("main", "obs_add", R"({"phone":256})").ok());
    auto on = headless_->invoke("main", "set_autostart", R"({"on":true})");
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(on.value(), "true");
    auto state = headless_->invoke("main", "autostart_enabled", "{}");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state.value(), "true");
    auto update = headless_->invoke("main", "update_status", "{}");
    ASSERT_TRUE(update.ok()) << update.error();
    // The state is idle here and not empty, as it is before the updater starts, because this run
    // has gone through setup.
    EXPECT_EQ(update.value().rfind(R"({"state":"idle","current":"0.1.1",)", 0), 0u)
        << update.value();
  });
  std::lock_guard lock(shared_->obs_link.add_requests_mutex);
  EXPECT_EQ(shared_->obs_link.add_requests, std::set<std::uint8_t>{7});
}

}  // namespace
}  // namespace quenlix
