/*
 * Drives the updater against a scripted component inside a headless application and compares what
 * each run leaves behind: the "update" payloads for the page, the log lines, the component's calls
 * and the pending update. Rig builds that application; status() and newer() write the expected
 * payloads and the usual script. Checks and installs run on the calling thread, so their results
 * can be read as soon as the call returns. Two tests involve a second thread and wait for it on a
 * condition variable.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/headless/headless.h"
#include "linker/shared.h"
#include "net/https.h"
#include "platform/named_mutex.h"
#include "support/temp_dir.h"
#include "updater/checks.h"
#include "updater/download.h"
#include "updater/fake_updater.h"
#include "updater/updates.h"

namespace quenlix {
namespace {

using framework::AppHandle;
using test::Chunk;
using test::release;
using test::UpdaterScript;

constexpr auto kWait = std::chrono::seconds(60);

// A headless application with the shared state, the update state and a scripted component;
// started, unless asked not to, with an "updates" thread that does nothing.
struct Rig {
  // With `started`, start_updater() emits its "idle" payload before it returns, and `first` = 1
  // makes payloads() leave that one out. Otherwise `first` stays 0 and the test sees the payload
  // itself. The thread body is empty, so no timed check runs behind a test's back.
  explicit Rig(bool started = true) {
    shared = Shared::create(dir.path());
    framework::AppContext context;
    context.product_name = "Quenlix for OBS";
    context.version = "0.1.1";
    framework::Builder builder;
    builder.plugin(test::fake_updater_plugin(component)).manage(*shared).manage(updates);
    auto built = builder.build_headless(std::move(context));
    if (!built) throw std::runtime_error(built.error());
    app.emplace(std::move(built).value());
    if (started) {
      start_updater(handle(), [](AppHandle) {});
      first = 1;
    }
  }

  AppHandle handle() const { return app->handle(); }
  framework::Headless& headless() const { return *app->headless(); }

  // The "update" payloads emitted since start_updater's, oldest first.
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : headless().events()) {
      if (e.event == "update") out.push_back(e.payload);
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(first, out.size())));
    return out;
  }
  // `count` is a size of payloads() taken earlier, so both sides leave out the first "idle"
  // payload.
  std::vector<std::string> since(std::size_t count) const {
    auto all = payloads();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end()};
  }
  // The log's lines without their time, oldest first.
  std::vector<std::string> lines() const {
    // recent() has the newest line first, so it is walked backwards. substr(10) cuts the time off
    // the front and would throw on a line shorter than 10 characters.
    auto recent = shared->logger.recent();
    std::vector<std::string> out;
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) out.push_back(it->substr(10));
    return out;
  }
  std::optional<PendingUpdate> pending() const {
    std::lock_guard lock(updates->pending_mutex);
    return updates->pending;
  }

  // Order matters: members are destroyed from last to first, so the application goes before the
  // objects it was given, and the folder goes last.
  test::TempDir dir;
  std::unique_ptr<Shared> shared;
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  std::shared_ptr<test::FakeComponent> component = std::make_shared<test::FakeComponent>();
  std::optional<framework::App> app;
  std::size_t first = 0;
};

// The status as the page receives it, running version 0.1.1 (texts here need no escaping).
std::string status(const char* state, const char* version = nullptr, int percent = -1,
                   const char* error = nullptr) {
  // A null pointer becomes the bare word null, and so does a negative percent: status("checking")
  // has null for version, percent and error.
  auto text = [](const char* t) { return t ? "\"" + std::string(t) + "\"" : std::string("null"); };
  return std::string("{\"state\":\"") + state +
         "\",\"current\":\"0.1.1\",\"version\":" + text(version) +
         ",\"percent\":" + (percent < 0 ? "null" : std::to_string(percent)) +
         ",\"error\":" + text(error) + "}";
}

// A check that finds version 0.2.0. Each chunk is its size and the announced total, so {500, 1000}
// brings the progress to 50 percent.
UpdaterScript newer(std::vector<Chunk> chunks = {}) {
  UpdaterScript script;
  script.check = std::optional<framework::Release>(release("0.2.0"));
  script.chunks = std::move(chunks);
  return script;
}

const char* const kReadyLine = "Version 0.2.0 of Quenlix for OBS is downloaded and ready.";

TEST(UpdateStatus, SerializesEveryFieldInOrderWithPercentAsANumber) {
  UpdateStatus s;
  s.state = kUpdateDownloading;
  s.current = "0.1.1";
  s.version = "0.2.0";
  s.percent = 40;
  s.error = "said \"no\"";
  EXPECT_EQ(serialize_update_status(s),
            R"({"state":"downloading","current":"0.1.1","version":"0.2.0","percent":40,)"
            R"("error":"said \"no\""})");
  // A component's text that is not UTF-8 is still shown.
  s.error = "bad \xff byte";
  // The byte 0xFF cannot occur in UTF-8. It comes out as U+FFFD, the bytes EF BF BD, and the text
  // around it survives.
  EXPECT_EQ(nlohmann::json::parse(serialize_update_status(s))["error"], "bad \xEF\xBF\xBD byte");
}

TEST(Updater, StatusBeforeStartThenTheFirstStatusAndTheUpdatesThread) {
  Rig rig(false);
  // Before the start the state is an empty string, but the running version is already known from
  // the application context.
  EXPECT_EQ(serialize_update_status(current_update_status(rig.handle())),
            R"({"state":"","current":"0.1.1","version":null,"percent":null,"error":null})");
  EXPECT_TRUE(rig.payloads().empty());

  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> thread_name;
  start_updater(rig.handle(), [&](AppHandle) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    thread_name = name;
    cv.notify_all();
  });
  // Expected without any wait, because start_updater() emits this payload on the calling thread
  // before it returns.
  EXPECT_EQ(
      rig.payloads(),
      std::vector<std::string>{
          R"({"state":"idle","current":"0.1.1","version":null,"percent":null,"error":null})"});
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return thread_name.has_value(); }));
  EXPECT_EQ(*thread_name, "updates");
}

TEST(Updater, CheckDownloadsWithProgressThenIsReady) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::string> progress;  // between "downloading" at 0 and "ready"
  };
  std::vector<std::string> tens;
  // Ten chunks of 100 out of 1000 give 10, 20 and so on up to 100.
  for (int p = 10; p <= 100; p += 10) tens.push_back(status("downloading", "0.2.0", p));
  // With no length, or a length of 0, there is nothing to divide by, so the step at 0 percent is
  // the only "downloading" payload.
  const std::vector<Case> cases = {
      {"announced length", std::vector<Chunk>(10, Chunk{100, 1000}), tens},
      {"no length", std::vector<Chunk>(4, Chunk{250, std::nullopt}), {}},
      {"length 0", {{1000, 0}}, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.component->set(newer(c.chunks));
    run_manual_check(rig.handle());

    std::vector<std::string> expected = {status("checking"), status("downloading", "0.2.0", 0)};
    expected.insert(expected.end(), c.progress.begin(), c.progress.end());
    expected.push_back(status("ready", "0.2.0"));
    EXPECT_EQ(rig.payloads(), expected) << c.name;
    EXPECT_EQ(rig.component->trace(), (std::vector<std::string>{"check", "download 0.2.0"}));
    EXPECT_EQ(rig.lines(), std::vector<std::string>{kReadyLine});
    // "ready" means that the bytes are kept for a later install; the check itself installs
    // nothing.
    auto pending = rig.pending();
    ASSERT_TRUE(pending) << c.name;
    EXPECT_EQ(pending->update.version, "0.2.0");
    EXPECT_EQ(pending->update.url, release("0.2.0").url);
    EXPECT_EQ(pending->bytes, "signed package");
    EXPECT_EQ(serialize_update_status(current_update_status(rig.handle())),
              status("ready", "0.2.0"));
  }
}

TEST(Updater, FailedCheckIsLoggedAndLeavesErrorWhenManualIdleWhenTimed) {
  struct Case {
    const char* name;
    UpdaterScript script;
    const char* error;
    const char* version;  // kept from a download that had started
  };
  // One failure for each stage: there is no updater to ask, the check fails, or the download
  // breaks off after a first chunk.
  UpdaterScript no_updater;
  no_updater.build_error = "Updater does not have any endpoints set.";
  UpdaterScript bad_manifest;
  bad_manifest.check = fail("Could not fetch a valid release JSON from the remote");
  UpdaterScript bad_download = newer({{400, 1000}});
  bad_download.download = fail("Download request failed with status: 404");
  const std::vector<Case> cases = {
      {"no updater", no_updater, "Updater does not have any endpoints set.", nullptr},
      {"check fails", bad_manifest, "Could not fetch a valid release JSON from the remote",
       nullptr},
      {"download fails", bad_download, "Download request failed with status: 404", "0.2.0"},
  };
  for (const auto& c : cases) {
    // The same failure ends in "error" for a manual check and in "idle" for a timed one. The error
    // text and the log line do not differ.
    for (bool manual : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (manual ? ", manual" : ", timed"));
      Rig rig;
      rig.component->set(c.script);
      check_for_updates(rig.handle(), manual);
      const auto payloads = rig.payloads();
      ASSERT_FALSE(payloads.empty());
      // Only the first and last payloads are compared, because the failed download has
      // "downloading" payloads in between that the other cases lack.
      EXPECT_EQ(payloads.front(), status("checking"));
      EXPECT_EQ(payloads.back(), status(manual ? "error" : "idle", c.version, -1, c.error));
      EXPECT_EQ(rig.lines(),
                std::vector<std::string>{std::string("Update check failed: ") + c.error});
      EXPECT_FALSE(rig.pending());

      // Nothing is left busy: the next check runs.
      rig.component->set({});
      check_for_updates(rig.handle(), manual);
      EXPECT_EQ(rig.payloads().back(), status("latest", c.version));
    }
  }
}

// Whoever serves the manifest chooses the package's address, and a refused address is quoted
// in the failure: it reaches the log file as one line, escaped and clipped.
TEST(Updater, AnAddressFromTheManifestIsOneBoundedLineInTheLog) {
  Rig rig;
  // The address holds a line break followed by text shaped like a log entry, then a thousand
  // digits. The first part tests the escaping, the second the clipping.
  const std::string url = "http://updates.example/p\n[2027-01-01 10:00:00] Installing version " +
                          std::string(1000, '9') + ".";
  UpdaterScript script = newer();
  script.download = fail(net::not_https_text(url));
  rig.component->set(script);
  run_manual_check(rig.handle());

  const std::string file = test::read_text(rig.dir / kLogFileName);
  // The one line break is the end of the entry itself, so the break inside the address has not
  // started a second entry.
  ASSERT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  const std::string quoted =
      "http://updates.example/p\\n[2027-01-01 10:00:00] Installing version 999";
  // 22 characters go at the front and one line break at the back, hence 23 off the size.
  const std::string line = file.substr(22, file.size() - 23);  // without the time and the break
  // 62 is the length of the fixed text before the address: 21 for "Update check failed: " and 41
  // for the rest.
  EXPECT_EQ(line.substr(0, 62 + quoted.size()),
            "Update check failed: Only https addresses can be fetched, not " + quoted);
  // The last three bytes are an ellipsis in UTF-8. The 9 before it shows that the cut fell among
  // the digits, so the full stop that ends the address is gone.
  EXPECT_TRUE(line.ends_with("9\xE2\x80\xA6")) << line;
  EXPECT_LT(line.size(), 300u);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{line});
}

TEST(Updater, VersionOfAFailedDownloadStaysThroughTheNextCheck) {
  Rig rig;
  UpdaterScript script = newer({{500, 1000}});
  script.download = fail("connection reset");
  rig.component->set(script);
  run_manual_check(rig.handle());
  EXPECT_EQ(rig.payloads(),
            (std::vector<std::string>{status("checking"), status("downloading", "0.2.0", 0),
                                      status("downloading", "0.2.0", 50),
                                      status("error", "0.2.0", -1, "connection reset")}));

  // No newer release now: checking clears the error, and latest changes nothing but the state.
  const auto before = rig.payloads().size();
  rig.component->set({});
  run_manual_check(rig.handle());
  EXPECT_EQ(rig.since(before),
            (std::vector<std::string>{status("checking", "0.2.0"), status("latest", "0.2.0")}));
}

TEST(Updater, CheckWhileAnotherRunsDoesNothing) {
  Rig rig;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool go = false;
  // Runs on the first thread in the middle of its check and holds it there until `go` is set, so
  // the calls below are sure to meet a check in progress. Waiting releases the mutex, and the time
  // limit lets the thread end even if `go` is never set.
  rig.component->during_check = [&] {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, kWait, [&] { return go; });
  };
  std::thread first([&] { run_manual_check(rig.handle()); });
  {
    // Without this wait one of the two calls below could start its check before the thread does.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
  }
  const auto payloads = rig.payloads();
  // Both return at once, with no payload and no call to the component, instead of queueing behind
  // the first check.
  check_for_updates(rig.handle(), true);
  check_for_updates(rig.handle(), false);
  EXPECT_EQ(rig.payloads(), payloads);
  EXPECT_EQ(rig.component->trace(), std::vector<std::string>{"check"});
  {
    std::lock_guard lock(mutex);
    go = true;
    cv.notify_all();
  }
  first.join();
  EXPECT_EQ(rig.payloads(), (std::vector<std::string>{status("checking"), status("latest")}));
  EXPECT_TRUE(rig.lines().empty());
}

TEST(Updater, CheckWhileAnUpdateWaitsDoesNothing) {
  Rig rig;
  rig.component->set(newer());
  run_manual_check(rig.handle());
  const auto payloads = rig.payloads();
  ASSERT_EQ(payloads.back(), status("ready", "0.2.0"));
  // A waiting update holds back manual and timed checks alike, so it is not downloaded twice and
  // "ready" is not overwritten.
  check_for_updates(rig.handle(), true);
  check_for_updates(rig.handle(), false);
  EXPECT_EQ(rig.payloads(), payloads);
  EXPECT_EQ(rig.component->trace(), (std::vector<std::string>{"check", "download 0.2.0"}));
  EXPECT_EQ(rig.lines(), std::vector<std::string>{kReadyLine});
}

TEST(Updater, ScheduleWaits20SecondsThen21600AfterEachCheckHasEnded) {
  Rig rig;
  // The first check fails in its download; the pause starts only after that.
  UpdaterScript script = newer();
  script.download = fail("timed out");
  rig.component->set(script);
  UpdatesSchedule schedule;
  // Takes the place of real sleeping, so hours pass at once, and notes each pause in the same
  // trace as the component's calls, which fixes their order. The long pause also swaps the failing
  // script for one that finds no release.
  schedule.sleep = [&](std::chrono::seconds s) {
    rig.component->note("sleep " + std::to_string(s.count()));
    if (s == kUpdateCheckPause) rig.component->set({});
  };
  // Ends the loop after three checks. The trace stops with a check, so no pause follows the last
  // one.
  schedule.checks = 3;
  updates_loop(rig.handle(), schedule);
  EXPECT_EQ(rig.component->trace(),
            (std::vector<std::string>{"sleep 20", "check", "download 0.2.0", "sleep 21600", "check",
                                      "sleep 21600", "check"}));
  // Timed checks: a failure leaves idle with its error.
  EXPECT_EQ(rig.payloads(),
            (std::vector<std::string>{status("checking"), status("downloading", "0.2.0", 0),
                                      status("idle", "0.2.0", -1, "timed out"),
                                      status("checking", "0.2.0"), status("latest", "0.2.0"),
                                      status("checking", "0.2.0"), status("latest", "0.2.0")}));
}

TEST(Updater, InstallWithNothingPendingChangesNothing) {
  Rig rig;
  Status installed = install_pending_update(rig.handle());
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "No update is downloaded.");
  EXPECT_TRUE(rig.payloads().empty());
  EXPECT_TRUE(rig.lines().empty());
  EXPECT_TRUE(rig.component->trace().empty());
  EXPECT_EQ(rig.headless().restarts(), 0);
}

TEST(Updater, FailedInstallLeavesErrorAndTheNextCheckDownloadsAgain) {
  Rig rig;
  UpdaterScript script = newer();
  script.install = fail("ShellExecuteW failed with code 5");
  rig.component->set(script);
  run_manual_check(rig.handle());
  const auto before = rig.payloads().size();

  Status installed = install_pending_update(rig.handle());
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "ShellExecuteW failed with code 5");
  EXPECT_EQ(
      rig.since(before),
      (std::vector<std::string>{status("installing", "0.2.0"),
                                status("error", "0.2.0", -1, "ShellExecuteW failed with code 5")}));
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{
                             kReadyLine, "Installing version 0.2.0.",
                             "The update did not install: ShellExecuteW failed with code 5"}));
  // A failed install gives up the package. A second try is therefore refused, and the next check
  // downloads again instead of stopping at a waiting update.
  EXPECT_FALSE(rig.pending());
  EXPECT_EQ(rig.headless().restarts(), 0);
  EXPECT_EQ(install_pending_update(rig.handle()).error(), "No update is downloaded.");

  run_manual_check(rig.handle());
  // install_pending_update() was called twice, but the trace has one install: the refused call did
  // not reach the component.
  EXPECT_EQ(rig.component->trace(),
            (std::vector<std::string>{"check", "download 0.2.0", "install 0.2.0 signed package",
                                      "check", "download 0.2.0"}));
  EXPECT_EQ(rig.payloads().back(), status("ready", "0.2.0"));
  EXPECT_TRUE(rig.pending());
}

TEST(Updater, InstallReleasesTheLegacyLockThenRestarts) {
  Rig rig;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", rig.dir.path().string());
  {
    // The block gives the mutex back before the install, where the updater and the hook below need
    // it; a std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(rig.shared->legacy_mutex_mutex);
    rig.shared->legacy_mutex = platform::NamedMutex::try_create("QuenlixUpdaterTest");
    ASSERT_TRUE(rig.shared->legacy_mutex);
  }
  rig.component->set(newer());
  run_manual_check(rig.handle());
  // Records what holds at the moment of the install: the legacy lock is gone and no restart has
  // been requested. The updater must not hold legacy_mutex_mutex while it calls the component, or
  // this hook could not take it.
  rig.component->during_install = [&] {
    std::lock_guard lock(rig.shared->legacy_mutex_mutex);
    rig.component->note(std::string(rig.shared->legacy_mutex ? "lock held" : "lock released") +
                        ", restarts " + std::to_string(rig.headless().restarts()));
  };

  Status installed = install_pending_update(rig.handle());
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(rig.component->trace(),
            (std::vector<std::string>{"check", "download 0.2.0", "install 0.2.0 signed package",
                                      "lock released, restarts 0"}));
  EXPECT_EQ(rig.headless().restarts(), 1);
  // Success has no status of its own: "installing" stays the last one while the application
  // restarts.
  EXPECT_EQ(rig.payloads().back(), status("installing", "0.2.0"));
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{kReadyLine, "Installing version 0.2.0."}));
  EXPECT_FALSE(rig.pending());
}

}  // namespace
}  // namespace quenlix
