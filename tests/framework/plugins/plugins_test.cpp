// The plugins on the headless twin: what the application's commands and handlers see.
#include "framework/plugins.h"

#include <gtest/gtest.h>

#include "framework/headless/headless.h"

namespace quenlix::framework {
namespace {

// Runs the plugins inside a headless application and checks what its command code would see.
// context() supplies a fixed configuration with one hidden window, and run_headless() runs a
// test's body as the setup step, asks for exit code 0 and returns once the application has ended.
// What a body records into captured locals can therefore be checked after run_headless(), when the
// application itself is gone.
AppContext context() {
  AppContext c;
  c.product_name = "Quenlix for OBS";
  c.identifier = "com.quenlix.test";
  c.updater.endpoints = {"https://updates.example/desktop/latest.json"};
  c.updater.install_mode = "passive";
  WindowConfig main;
  main.label = "main";
  main.visible = false;
  c.windows.push_back(main);
  return c;
}

// Builds a headless application with the plugins, runs `body` as its setup step, and ends.
void run_headless(Builder builder, std::function<void(AppHandle&)> body) {
  // An ASSERT that fails inside a body returns from that body only, so exit(0) is still reached
  // and the run ends instead of hanging.
  builder.setup([&](AppHandle& app) {
    body(app);
    app.exit(0);
    return success();
  });
  auto app = builder.build_headless(context());
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(app->run([](AppHandle&, const RunEvent&) {}), 0);
}

TEST(HeadlessPlugins, ServicesAreTheRecordingTwins) {
  std::vector<std::vector<std::string>> launches;
  auto single = SingleInstancePlugin::headless(
      [&](AppHandle&, std::vector<std::string> args, std::string cwd) {
        // The folder is appended to the arguments so that one list holds the whole launch:
        // {"/bin/app", "--hidden"} in "/w" is recorded as three strings.
        args.push_back(cwd);
        launches.push_back(args);
      });
  Builder builder;
  builder.plugin(single)
      .plugin(std::make_shared<AutostartPlugin>(std::vector<std::string>{"--hidden"}))
      .plugin(std::make_shared<ClipboardPlugin>())
      .plugin(std::make_shared<RevealPlugin>())
      .plugin(std::make_shared<UpdaterPlugin>());
  run_headless(std::move(builder), [&](AppHandle& app) {
    // A cast to a reference throws std::bad_cast on any other type, so this line also proves that
    // the plugin chose the headless service by itself.
    auto& autostart = dynamic_cast<HeadlessAutostart&>(app.plugin<AutostartPlugin>()->autostart());
    ASSERT_TRUE(autostart.enable().ok());
    EXPECT_TRUE(*autostart.is_enabled());

    ASSERT_TRUE(
        app.plugin<ClipboardPlugin>()->clipboard().write_text("http://127.0.0.1:8565/").ok());
    EXPECT_EQ(dynamic_cast<HeadlessClipboard&>(app.plugin<ClipboardPlugin>()->clipboard()).texts,
              std::vector<std::string>{"http://127.0.0.1:8565/"});

    ASSERT_TRUE(app.plugin<RevealPlugin>()->revealer().reveal("/data/app.log").ok());
    EXPECT_EQ(dynamic_cast<HeadlessRevealer&>(app.plugin<RevealPlugin>()->revealer()).revealed,
              std::vector<std::filesystem::path>{"/data/app.log"});

    EXPECT_EQ(app.plugin<UpdaterPlugin>()->settings().install_mode, "passive");

    app.plugin<SingleInstancePlugin>()->play_second_launch(app, {{"/bin/app", "--hidden"}, "/w"});
  });
  EXPECT_EQ(launches, (std::vector<std::vector<std::string>>{{"/bin/app", "--hidden", "/w"}}));
}

TEST(HeadlessPlugins, AnImplementationHandedInIsUsed) {
  // The test keeps its own shared pointer so that the call count can still be read after the
  // application is destroyed.
  auto failing = std::make_shared<HeadlessAutostart>();
  failing->enable_error = "disk full";
  Builder builder;
  builder.plugin(std::make_shared<AutostartPlugin>(std::vector<std::string>{"--hidden"}, failing));
  run_headless(std::move(builder), [&](AppHandle& app) {
    Status enabled = app.plugin<AutostartPlugin>()->autostart().enable();
    ASSERT_FALSE(enabled.ok());
    EXPECT_EQ(enabled.error(), "disk full");
  });
  // One call on this very object shows that the plugin used it rather than creating its own.
  EXPECT_EQ(failing->enable_calls, 1);
}

TEST(HeadlessTray, KeepsTheIconFindableByIdAndPlaysClicks) {
  std::vector<std::string> seen;
  run_headless(Builder(), [&](AppHandle& app) {
    TrayIconOptions options;
    options.id = "main";
    options.tooltip = "Quenlix for OBS";
    options.menu.items = {{"open", "Open Quenlix for OBS", true, ""}, {"quit", "Quit", true, ""}};
    options.menu_on_left_click = false;
    options.on_menu_event = [&](const std::string& id) { seen.push_back("menu " + id); };
    options.on_tray_event = [&](const TrayIconEvent& e) {
      // Any button other than Left is written as "right", which is enough here because only those
      // two are clicked.
      seen.push_back(std::string(e.button == MouseButton::Left ? "left " : "right ") +
                     (e.button_state == MouseButtonState::Up ? "up" : "down"));
    };
    ASSERT_TRUE(make_tray_icon(app, std::move(options)).ok());

    auto icon = tray_by_id(app, "main");
    ASSERT_TRUE(icon);
    EXPECT_FALSE(tray_by_id(app, "other"));
    // The pointer form of the cast gives null on a wrong type, which the next assertion turns into
    // a readable failure.
    auto* twin = dynamic_cast<HeadlessTrayIcon*>(icon.get());
    ASSERT_TRUE(twin);
    EXPECT_FALSE(twin->icon().has_value());
    // click() answers whether the menu opened. The press and the release still reach
    // on_tray_event, which is why "left down" and "left up" are expected below.
    EXPECT_FALSE(twin->click(MouseButton::Left));  // no menu on a left click
    EXPECT_TRUE(twin->click(MouseButton::Right));
    twin->choose("quit");
    icon->set_tooltip("Quenlix for OBS · 1 phone linked");
    // The twin keeps a history, so the tooltip from the options comes first and the later one is
    // added behind it.
    EXPECT_EQ(twin->tooltips(),
              (std::vector<std::string>{"Quenlix for OBS", "Quenlix for OBS · 1 phone linked"}));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"left down", "left up", "right down", "right up",
                                            "menu quit"}));
}

}  // namespace
}  // namespace quenlix::framework
