/*
 * Calls the page's commands by name with JSON arguments and checks both the answer and what the
 * command left behind. An answer has two layers: an empty optional means that no command has that
 * name, and otherwise a Result holds JSON text or an error text. Headless objects serve as login
 * entry, clipboard and file manager, and their error fields make a chosen step fail. Effects are
 * read back from the state shared with the commands, such as queued phones, log lines, events and
 * call counts. Where a test needs an Autostart of its own, it calls set_autostart directly.
 */
#include "lib/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/autostart.h"
#include "framework/clipboard.h"
#include "framework/headless/headless.h"
#include "framework/reveal.h"
#include "support/temp_dir.h"
#include "updater/fake_updater.h"
#include "updater/updates.h"

namespace quenlix {
namespace {

using nlohmann::json;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run side by side apart; the
    // removal first clears what a killed run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("quenlix-commands-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    shared_ = Shared::create(dir_);
    framework::AppContext context;
    context.version = "0.1.1";
    framework::Builder builder;
    builder.plugin(test::fake_updater_plugin(component_)).manage(*shared_).manage(updates_);
    auto app = builder.build_headless(std::move(context));
    ASSERT_TRUE(app.ok()) << app.error();
    app_.emplace(std::move(app).value());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Sends a command through the real dispatcher with the fixture's objects; when args is left out,
  // the command gets an empty object rather than null.
  std::optional<Result<std::string>> call(std::string_view name,
                                          const json& args = json::object()) {
    CommandContext context{*shared_, autostart_, clipboard_, revealer_, app_->handle()};
    return dispatch_command(name, args, context);
  }

  std::vector<std::string> update_payloads() const {
    std::vector<std::string> out;
    for (const auto& e : app_->headless()->events()) {
      if (e.event == "update") out.push_back(e.payload);
    }
    return out;
  }

  std::set<std::uint8_t> queued() {
    std::lock_guard lock(shared_->obs_link.add_requests_mutex);
    return shared_->obs_link.add_requests;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Shared> shared_;
  framework::HeadlessAutostart autostart_;
  framework::HeadlessClipboard clipboard_;
  framework::HeadlessRevealer revealer_;
  std::shared_ptr<test::FakeComponent> component_ = std::make_shared<test::FakeComponent>();
  std::shared_ptr<Updates> updates_ = std::make_shared<Updates>();
  // Declared last so that it is destroyed first, while the state it was built with still exists.
  std::optional<framework::App> app_;
};

TEST_F(Commands, ObsAddQueuesWholeNumbersFrom0To255Once) {
  // 0 and 255 are the ends of the range of a byte. The repeat has to answer like the first call,
  // yet the set keeps one entry.
  for (int phone : {0, 9, 255}) {
    for (int repeat = 0; repeat < 2; ++repeat) {
      auto answer = call("obs_add", {{"phone", phone}, {"other", "ignored"}});
      ASSERT_TRUE(answer.has_value());
      ASSERT_TRUE(answer->ok()) << answer->error();
      EXPECT_EQ(answer->value(), "null");
    }
  }
  EXPECT_EQ(queued(), (std::set<std::uint8_t>{0, 9, 255}));
}

TEST_F(Commands, ObsAddRejectsBadPhoneAndQueuesNothing) {
  // Several of these would slip through a plain conversion: as a byte 256 wraps to 0 and -1 to
  // 255, 1.5 is cut to 1 and true counts as 1. 1e300 is a whole number too large for the integer
  // types. The last three carry no phone key at all.
  const std::vector<json> bad = {{{"phone", 256}},
                                 {{"phone", -1}},
                                 {{"phone", 1.5}},
                                 {{"phone", "3"}},
                                 {{"phone", nullptr}},
                                 {{"phone", true}},
                                 {{"phone", json::array({3})}},
                                 {{"phone", 1e300}},
                                 {{"Phone", 3}},
                                 json::object(),
                                 json(nullptr),
                                 json::array({3})};
  for (const json& args : bad) {
    auto answer = call("obs_add", args);
    ASSERT_TRUE(answer.has_value()) << args.dump();
    ASSERT_FALSE(answer->ok()) << args.dump();
    EXPECT_NE(answer->error().find("obs_add"), std::string::npos) << answer->error();
    EXPECT_NE(answer->error().find("phone"), std::string::npos) << answer->error();
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(Commands, NamesMatchExactly) {
  // The arguments suit both obs_add and set_autostart, so a name matched too loosely would leave a
  // trace in the queue or in the enable count.
  for (const char* name : {"Snapshot", "SNAPSHOT", "snapshot ", " snapshot", "obs_add ", "Obs_add",
                           "obs-add", "", "snap", "set_autostart\n"}) {
    EXPECT_FALSE(call(name, {{"phone", 1}, {"on", true}}).has_value()) << "[" << name << "]";
  }
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(autostart_.enable_calls, 0);
}

TEST_F(Commands, UpdateStatusCarriesTheRunningVersionBeforeTheUpdaterStarts) {
  auto answer = call("update_status");
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(answer->value(),
            R"({"state":"","current":"0.1.1","version":null,"percent":null,"error":null})");
  EXPECT_TRUE(update_payloads().empty());
}

TEST_F(Commands, UpdateCheckResolvesAtOnceWhileItsCheckRunsOnAThreadOfItsOwn) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool go = false;
  std::thread::id checker;
  // The hook holds the check inside the component until the test sets go. The call below therefore
  // returns in time only if the check runs elsewhere; a check on the calling thread would sit out
  // the 60 seconds and then show up as the same thread id.
  component_->during_check = [&] {
    std::unique_lock lock(mutex);
    entered = true;
    checker = std::this_thread::get_id();
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
  };
  auto answer = call("update_check", {{"ignored", 1}});
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(answer->value(), "null");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
    EXPECT_NE(checker, std::this_thread::get_id());
    go = true;
    cv.notify_all();
  }
  // The outcome reaches the page only as events.
  const std::string latest =
      R"({"state":"latest","current":"","version":null,"percent":null,"error":null})";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The events come from the checking thread without a signal, so the test polls up to a deadline.
  // It must not return while the check is still in the hook, because the hook refers to the test's
  // local variables.
  while (update_payloads().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(update_payloads().size(), 2u);
  EXPECT_EQ(update_payloads().back(), latest);
}

TEST_F(Commands, UpdateInstallRejectsWithTheInstallsTextOrResolvesWithNull) {
  auto nothing = call("update_install");
  ASSERT_TRUE(nothing && !nothing->ok());
  EXPECT_EQ(nothing->error(), "No update is downloaded.");
  EXPECT_TRUE(update_payloads().empty());

  // The failing install comes first and the empty text, which leaves the script's default install
  // in place, second. The restart count runs on across both rounds: 0 after the failure, 1 after
  // the success.
  for (const char* error : {"ShellExecuteW failed with code 2", ""}) {
    test::UpdaterScript script;
    if (*error != 0) script.install = fail(error);
    component_->set(script);
    {
      std::lock_guard lock(updates_->pending_mutex);
      updates_->pending = PendingUpdate{test::release("0.2.0"), "signed package"};
    }
    auto answer = call("update_install");
    ASSERT_TRUE(answer.has_value());
    if (*error != 0) {
      ASSERT_FALSE(answer->ok());
      EXPECT_EQ(answer->error(), error);
      EXPECT_EQ(app_->headless()->restarts(), 0);
    } else {
      ASSERT_TRUE(answer->ok()) << answer->error();
      EXPECT_EQ(answer->value(), "null");
      EXPECT_EQ(app_->headless()->restarts(), 1);
    }
  }
}

TEST_F(Commands, DownloadAdbReturnsAtOnceAndStartsNothingWhileOneRuns) {
  {
    // Setting the flag by hand plays a download in progress. The inner scope lets go of the mutex
    // before the command runs on this same thread.
    std::lock_guard lock(shared_->adb_downloading_mutex);
    shared_->adb_downloading = true;
  }
  auto answer = call("download_adb", {{"ignored", 1}});
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(answer->value(), "null");
  EXPECT_EQ(snapshot(*shared_).adb_state, "missing");
  EXPECT_TRUE(shared_->logger.recent().empty());
}

TEST_F(Commands, ObsTurnOnPassesItsErrorTextThrough) {
  // No OBS settings folder, native or Flatpak, in this private config and home folder.
  std::optional<Result<std::string>> answer;
  {
    test::ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "config").string());
    test::ScopedEnv home("HOME", (dir_ / "home").string());
    answer = call("obs_turn_on");
  }
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error(), "OBS is not on this computer yet.");
  EXPECT_TRUE(shared_->logger.recent().empty());
}

TEST_F(Commands, SnapshotBeforeTheFirstPass) {
  shared_->logger.log("hello");
  auto answer = call("snapshot");
  ASSERT_TRUE(answer && answer->ok());
  const json j = json::parse(answer->value());
  EXPECT_EQ(j["adb_state"], "missing");
  EXPECT_TRUE(j["adb_path"].is_null());
  EXPECT_EQ(j["iphone_state"], "");
  EXPECT_EQ(j["phones"], json::array());
  ASSERT_EQ(j["activity"].size(), 1u);
  EXPECT_NE(j["activity"][0].get<std::string>().find("hello"), std::string::npos);
  EXPECT_EQ(j["obs"]["state"], "closed");
  // Compact, in the declared key order: the same text the "state" event carries.
  EXPECT_EQ(answer->value(), serialize_snapshot(snapshot(*shared_)));
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(answer->value().rfind("{\"adb_state\":\"missing\",\"adb_path\":null,", 0), 0u);
}

TEST_F(Commands, SetAutostartSwitchesLogsAndReadsBack) {
  auto on = call("set_autostart", {{"on", true}});
  ASSERT_TRUE(on && on->ok()) << (on ? on->error() : "declined");
  EXPECT_EQ(on->value(), "true");
  EXPECT_TRUE(autostart_.enabled);
  auto off = call("set_autostart", {{"on", false}});
  ASSERT_TRUE(off && off->ok());
  EXPECT_EQ(off->value(), "false");
  EXPECT_FALSE(autostart_.enabled);
  const auto lines = shared_->logger.recent();  // newest first
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(kAutostartOnLine), std::string::npos);
  EXPECT_NE(lines[0].find(kAutostartOffLine), std::string::npos);
  EXPECT_EQ(call("autostart_enabled")->value(), "false");
}

TEST_F(Commands, SetAutostartFailureRejectsWithThePluginsTextAndLogsNothing) {
  // The log line belongs to a switch that worked, so a failed one must leave neither a line nor a
  // changed state.
  autostart_.enable_error = "cannot write the autostart entry";
  auto answer = call("set_autostart", {{"on", true}});
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error(), "cannot write the autostart entry");
  EXPECT_TRUE(shared_->logger.recent().empty());
  EXPECT_FALSE(autostart_.enabled);
}

TEST_F(Commands, SetAutostartResolvesWithOnWhenTheReadBackFails) {
  // With the read-back failing, the requested value is the answer, so true and false must each
  // come back as sent; the switch itself worked and is still logged.
  autostart_.read_error = "unreadable";
  for (bool on : {true, false}) {
    auto answer = call("set_autostart", {{"on", on}});
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(answer->value(), on ? "true" : "false");
  }
  EXPECT_EQ(shared_->logger.recent().size(), 2u);
  // autostart_enabled never rejects: false when unreadable.
  autostart_.enabled = true;
  EXPECT_EQ(call("autostart_enabled")->value(), "false");
}

TEST_F(Commands, SetAutostartResolvesWithWhatIsReadBack) {
  // The switch "worked" but the entry is not there when read back: the page shows the truth.
  struct Forgetful final : framework::Autostart {
    Status enable() override { return success(); }
    Status disable() override { return success(); }
    Result<bool> is_enabled() override { return false; }
  } forgetful;
  // Called directly because call() hands over the fixture's own autostart_. The request is true
  // and the entry reads false, and the answer has to follow the entry.
  auto state = set_autostart(*shared_, forgetful, true);
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(*state);
}

TEST_F(Commands, SetAutostartNeedsABooleanOn) {
  // A missing key, the text "true" and the number 1 are all refused; the flag is not converted
  // from other types.
  for (const json& args : {json::object(), json{{"on", "true"}}, json{{"on", 1}}}) {
    auto answer = call("set_autostart", args);
    ASSERT_TRUE(answer && !answer->ok()) << args.dump();
    EXPECT_NE(answer->error().find("set_autostart"), std::string::npos);
    EXPECT_NE(answer->error().find("`on`"), std::string::npos);
  }
  EXPECT_EQ(autostart_.enable_calls + autostart_.disable_calls, 0);
  EXPECT_TRUE(shared_->logger.recent().empty());
}

// The real start-at-login entry in a private config folder.
TEST_F(Commands, SetAutostartWritesAndRemovesTheDesktopEntry) {
  const auto config = dir_ / "config";
  test::ScopedEnv config_home("XDG_CONFIG_HOME", config.string());
  framework::DesktopAutostart desktop(
      {"Quenlix for OBS", "com.quenlix.desktop", {"--hidden"}, "/opt/quenlix/quenlix-desktop"});
  const auto entry = config / "autostart" / "com.quenlix.desktop.desktop";

  auto on = set_autostart(*shared_, desktop, true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(*on);
  ASSERT_TRUE(std::filesystem::exists(entry));
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newline in the search text makes sure that nothing follows --hidden on the Exec line.
  EXPECT_NE(text.find("Exec=/opt/quenlix/quenlix-desktop --hidden\n"), std::string::npos) << text;
  EXPECT_TRUE(autostart_enabled(desktop));

  auto off = set_autostart(*shared_, desktop, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(*off);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(autostart_enabled(desktop));
  EXPECT_EQ(shared_->logger.recent().size(), 2u);

  // The autostart folder cannot be made: rejected, nothing logged.
  std::filesystem::remove_all(config);
  std::filesystem::create_directories(config);
  // A regular file at the folder's path makes its creation fail even for root, whom missing
  // permissions would not stop. The temporary stream is closed at the end of the statement, so the
  // file is there before the switch.
  std::ofstream(config / "autostart") << "not a folder";
  auto failed = set_autostart(*shared_, desktop, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(shared_->logger.recent().size(), 2u);
}

TEST_F(Commands, CopyText) {
  auto answer = call("copy_text", {{"text", "http://127.0.0.1:8565/"}});
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(answer->value(), "null");
  EXPECT_EQ(clipboard_.texts, std::vector<std::string>{"http://127.0.0.1:8565/"});

  clipboard_.error = "no clipboard";
  answer = call("copy_text", {{"text", "x"}});
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error(), "no clipboard");

  // The clipboard error is still set here, so a message about the argument shows that it is
  // checked before the clipboard is used.
  answer = call("copy_text", {{"text", 5}});
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_NE(answer->error().find("`text`"), std::string::npos);
  EXPECT_EQ(clipboard_.texts.size(), 1u);
}

TEST_F(Commands, RevealLogShowsTheLogFile) {
  auto answer = call("reveal_log");
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(revealer_.revealed, std::vector<std::filesystem::path>{dir_ / kLogFileName});

  revealer_.error = "no file manager";
  answer = call("reveal_log");
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error(), "no file manager");
}

}  // namespace
}  // namespace quenlix
