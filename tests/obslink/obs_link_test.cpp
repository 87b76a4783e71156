/*
 * Drives ObsLink against a fake OBS server and checks what its passes leave in Shared: the status,
 * a result for each phone, the queued requests and the log. A test writes the settings file,
 * publishes phones, calls pass() by hand and then reads the outcome through helpers that take the
 * matching lock. new_lines() moves a cursor through the log, so each check covers only the lines
 * since the one before. The last tests cover the obs_auto setting, the command that switches the
 * OBS server on, and the loop on its own thread.
 */
#include "obslink/obs_link.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "obs/fake_obs_server.h"
#include "support/temp_dir.h"
#include "platform/files.h"

namespace quenlix {
namespace {

using nlohmann::json;
using testing::FakeObs;
using testing::FakeObsOptions;
using Lines = std::vector<std::string>;

// What a pass that connects and adds phones 1 and 2 logs.
const Lines kConnectedAndBothAdded = {
    "Connected to OBS 30.1.2.",
    "Phone 1 added to OBS: scene \"Quenlix Phone 1\", source \"Quenlix Camera 1\".",
    "Phone 2 added to OBS: scene \"Quenlix Phone 2\", source \"Quenlix Camera 2\"."};
const std::string kUrl1 = "http://127.0.0.1:8565/";
const std::string kUrl2 = "http://127.0.0.1:8575/";

// A data folder with its Shared, an OBS settings folder, and the system facts a pass sees.
class ObsLinkTest : public ::testing::Test {
 protected:
  // The folder and running lambdas read obs_installed and obs_running when they are called, not
  // here, so a test can change either one between passes. Reading the settings and connecting use
  // the real functions, so both the file and the socket are exercised.
  void SetUp() override {
    shared = Shared::create(data.path());
    deps.config_dir = [this]() -> std::optional<std::filesystem::path> {
      if (!obs_installed) return std::nullopt;
      return obs_home.path();
    };
    deps.read_config = obs::read_ws_config;
    deps.running = [this] { return obs_running.load(); };
    deps.connect = [](std::uint16_t port, const std::string& password) {
      return obs::obs_connect(port, password);
    };
    // Returns at once; LoopAlongsideCommands puts a counting version in its place.
    deps.sleep = [](std::chrono::milliseconds) {};
  }

  // Can be called again within a test: existing folders are no error, and opening the stream
  // empties the old file. The temporary stream closes at the end of its statement, so the next
  // pass reads the whole text.
  void write_ws_config(const json& config) {
    const auto file = obs_home.path() / obs::kWsConfigPath;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << config.dump();
  }
  void point_at(const FakeObs& obs, const std::string& password = "", bool auth = false) {
    write_ws_config({{"server_enabled", true},
                     {"server_port", obs.port()},
                     {"server_password", password},
                     {"auth_required", auth}});
  }
  // Replaces the whole list, so a phone left out of the next call counts as unplugged. The lock
  // matters in LoopAlongsideCommands, where another thread runs the passes.
  void publish(std::vector<Phone> phones) {
    std::lock_guard lock(shared->link_state_mutex);
    shared->link_state.phones = std::move(phones);
  }
  static Phone linked(std::uint8_t n, const std::string& url) {
    Phone p;
    p.serial = "serial" + std::to_string(n);
    p.phone = n;
    p.kind = "android";
    p.url = url;
    p.state = "linked";
    return p;
  }
  // The requests are a set, so asking twice for the same number before a pass leaves one request.
  void queue(std::uint8_t n) {
    std::lock_guard lock(shared->obs_link.add_requests_mutex);
    shared->obs_link.add_requests.insert(n);
  }
  std::set<std::uint8_t> queued() {
    std::lock_guard lock(shared->obs_link.add_requests_mutex);
    return shared->obs_link.add_requests;
  }
  // Returns a copy, as the two helpers around it do, so the lock is released before a test
  // compares anything.
  ObsStatus status() {
    std::lock_guard lock(shared->obs_link.status_mutex);
    return shared->obs_link.status;
  }
  std::map<std::uint8_t, PhoneObs> phone_obs() {
    std::lock_guard lock(shared->obs_link.phone_obs_mutex);
    return shared->obs_link.phone_obs;
  }
  // The log's messages, oldest first, without their times.
  Lines lines() {
    Lines out;
    // recent() gives the newest line first, so inserting at the front turns the order round. The
    // text starts after the first double space, which every log line therefore needs between its
    // time and its message.
    for (const auto& l : shared->logger.recent())
      out.insert(out.begin(), l.substr(l.find("  ") + 2));
    return out;
  }
  // With 3 lines seen and 5 in the log it returns the last 2 and moves the cursor to 5. It relies
  // on recent() still holding the lines already seen; with fewer, the start would lie past the
  // end.
  Lines new_lines() {
    Lines all = lines();
    Lines fresh(all.begin() + static_cast<long>(seen_lines), all.end());
    seen_lines = all.size();
    return fresh;
  }

  // Declared first and so destroyed last: Shared and the dependencies are gone before the folders
  // they use are removed.
  test::TempDir data, obs_home;
  std::unique_ptr<Shared> shared;
  ObsLinkDeps deps;
  bool obs_installed = true;
  std::atomic<bool> obs_running{false};
  size_t seen_lines = 0;
};

TEST_F(ObsLinkTest, LinkedPhoneUrlsAndPruning) {
  // Three phones that must be left out, each for one reason: number 0, no URL, and a state other
  // than linked.
  Phone no_number = linked(0, kUrl1);
  Phone no_url = linked(3, kUrl1);
  no_url.url.reset();
  Phone offline = linked(4, kUrl1);
  offline.state = "offline";
  const LinkedPhones got =
      linked_phone_urls({linked(2, kUrl2), no_number, no_url, offline, linked(1, kUrl1)});
  // The order is that of the input, 2 before 1, not sorted by number.
  EXPECT_EQ(got, (LinkedPhones{{2, kUrl2}, {1, kUrl1}}));

  // Phone 1 keeps its entry, phone 2 loses it because its URL changed, and phone 5 because it is
  // not linked.
  std::map<std::uint8_t, std::string> handled = {{1, kUrl1}, {2, "http://old/"}, {5, kUrl1}};
  prune_handled_urls(handled, got);
  EXPECT_EQ(handled, (std::map<std::uint8_t, std::string>{{1, kUrl1}}));
  // Results are pruned by number alone: phone 2 keeps its error although its handled URL was
  // dropped above.
  std::map<std::uint8_t, PhoneObs> results = {
      {1, {"in_obs", {}}}, {2, {"error", "x"}}, {5, {"in_obs", {}}}};
  prune_phone_obs(results, got);
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(results.count(5), 0u);
}

TEST_F(ObsLinkTest, StatusLadderLogsEachChangeOnce) {
  FakeObsOptions auth;
  auth.password = "right";
  FakeObs good, with_password(auth);
  FakeObsOptions rude;
  rude.hello_op = "0";
  FakeObs no_hello(rude);
  ObsLink link(*shared, deps);

  struct Step {
    std::function<void()> arrange;
    std::string state;
    Lines logged;  // over two passes
  };
  // Each step builds on the ones before it, so their order matters: the noplugin step needs the
  // folder without a settings file, and off_open needs the switched-off file written for off.
  // Those two log the same sentence, because a line follows a change of state and not a change of
  // text.
  const std::vector<Step> steps = {
      {[&] { obs_installed = false; }, "notfound", {}},
      {[&] { obs_installed = true; }, "noplugin", {}},
      {[&] {
         write_ws_config({{"server_enabled", false}});
       },
       "off",
       {"OBS's connection (WebSocket server) is switched off."}},
      {[&] { obs_running = true; },
       "off_open",
       {"OBS's connection (WebSocket server) is switched off."}},
      {[&] {
         // Port 1 stands for a port with no listener. The state becomes closed without a line,
         // since there has been no connection yet that could have been lost.
         write_ws_config({{"server_enabled", true}, {"server_port", 1}});
       },
       "closed",
       {}},
      {[&] { point_at(with_password, "wrong", true); },
       "badpassword",
       {"OBS refused the password in its own settings file."}},
      {[&] { point_at(no_hello); }, "error", {"OBS: OBS did not say hello"}},
      {[&] { point_at(with_password, "right", true); }, "connected", {"Connected to OBS 30.1.2."}},
  };
  for (const auto& step : steps) {
    step.arrange();
    link.pass();
    // The second pass finds the same situation and must add nothing to the log.
    link.pass();
    const ObsStatus s = status();
    EXPECT_EQ(s.state, step.state);
    EXPECT_EQ(s.version.has_value(), step.state == "connected") << step.state;
    EXPECT_EQ(s.message.has_value(), step.state == "error") << step.state;
    EXPECT_TRUE(s.auto_);
    EXPECT_EQ(new_lines(), step.logged) << step.state;
  }
  EXPECT_EQ(status().version, "30.1.2");
  EXPECT_EQ(status().message, std::nullopt);
  EXPECT_EQ(with_password.connections(), 3);  // two refused passwords, one kept connection
}

TEST_F(ObsLinkTest, ClosedIsLoggedOnlyAfterConnected) {
  ObsLink link(*shared, deps);
  // Held by pointer so that the server can be destroyed in mid-test, after which its port refuses
  // connections.
  auto obs = std::make_unique<FakeObs>();
  point_at(*obs);
  link.pass();
  EXPECT_EQ(new_lines(), (Lines{"Connected to OBS 30.1.2."}));
  // Cuts the connection while the server itself stays up.
  obs->drop();
  // The probe of a following pass finds the connection gone.
  for (int i = 0; i < 100 && link.connected(); ++i) link.pass();
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(status().state, "closed");
  EXPECT_EQ(new_lines(), (Lines{"OBS closed."}));
  obs.reset();
  link.pass();  // refused now: closed again, no line
  link.pass();
  EXPECT_EQ(status().state, "closed");
  EXPECT_TRUE(new_lines().empty());
}

TEST_F(ObsLinkTest, SecondErrorReplacesTheMessageWithoutALine) {
  ObsLink link(*shared, deps);
  int calls = 0;
  deps.connect = [&](std::uint16_t, const std::string&) -> obs::ObsResult<obs::ObsClient> {
    // The first call fails with "first" and later ones with "second", without any server.
    return obs::obs_error_text(++calls == 1 ? "first" : "second");
  };
  ObsLink failing(*shared, deps);
  write_ws_config({{"server_enabled", true}});
  failing.pass();
  failing.pass();
  // Both passes end in the error state, so only the first logs, yet the status must carry the
  // latest text.
  EXPECT_EQ(status().message, "second");
  EXPECT_EQ(new_lines(), (Lines{"OBS: first"}));
}

// The server gives its version neither in the hello nor in its GetVersion answer. The status then
// holds an empty string rather than no value, and the log line keeps the space before its full
// stop.
TEST_F(ObsLinkTest, EmptyVersionStillLogsConnected) {
  FakeObsOptions o;
  o.hello_d = json::object();
  o.get_version_obs = nullptr;
  FakeObs obs(o);
  point_at(obs);
  ObsLink link(*shared, deps);
  link.pass();
  EXPECT_EQ(status().version, "");
  EXPECT_EQ(new_lines(), (Lines{"Connected to OBS ."}));
}

TEST_F(ObsLinkTest, AutoAddsEachUrlOnceThenOnlyProbes) {
  FakeObs obs;
  point_at(obs);
  publish({linked(1, kUrl1), linked(2, kUrl2)});
  ObsLink link(*shared, deps);
  link.pass();
  EXPECT_EQ(new_lines(), kConnectedAndBothAdded);
  EXPECT_EQ(phone_obs().at(1), (PhoneObs{"in_obs", std::nullopt}));
  EXPECT_EQ(link.handled_urls().at(2), kUrl2);
  // Forgets the requests of the first pass, so the check below sees the second pass alone.
  obs.clear_records();
  link.pass();
  EXPECT_EQ(obs.request_types(), (std::vector<std::string>{"GetVersion"}));
  EXPECT_TRUE(new_lines().empty());

  // The phone's link moved to another URL: attempted again.
  publish({linked(1, "http://127.0.0.1:9999/"), linked(2, kUrl2)});
  // The handled entry for phone 1 no longer matches its URL, while phone 2 is unchanged and gets
  // no line.
  link.pass();
  EXPECT_EQ(
      new_lines(),
      (Lines{"Phone 1 updated in OBS: scene \"Quenlix Phone 1\", source \"Quenlix Camera 1\"."}));

  // Unplugged and plugged in again: pruned meanwhile, so attempted again.
  publish({linked(2, kUrl2)});
  // This pass in between is what forgets phone 1; publishing it again straight away with the same
  // URL would leave it handled.
  link.pass();
  EXPECT_EQ(phone_obs().count(1), 0u);
  EXPECT_EQ(link.handled_urls().count(1), 0u);
  publish({linked(1, "http://127.0.0.1:9999/"), linked(2, kUrl2)});
  link.pass();
  EXPECT_EQ(
      new_lines(),
      (Lines{"Phone 1 already in OBS: scene \"Quenlix Phone 1\", source \"Quenlix Camera 1\"."}));
}

TEST_F(ObsLinkTest, QueuedNumberWaitsUntilItsPhoneIsLinked) {
  FakeObs obs;
  point_at(obs);
  // With obs_auto off, a linked phone is added only on request, so phone 1 stays out of OBS for
  // the whole test.
  apply_obs_auto(*shared, false);
  // Discards the line that apply_obs_auto() has just logged.
  new_lines();
  ObsLink link(*shared, deps);
  publish({linked(1, kUrl1)});
  link.pass();
  queue(3);
  link.pass();
  link.pass();
  // Two passes without phone 3 linked neither drop the request nor log anything about it.
  EXPECT_EQ(queued(), (std::set<std::uint8_t>{3}));
  EXPECT_EQ(new_lines(), (Lines{"Connected to OBS 30.1.2."}));
  publish({linked(1, kUrl1), linked(3, kUrl2)});
  link.pass();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(
      new_lines(),
      (Lines{"Phone 3 added to OBS: scene \"Quenlix Phone 3\", source \"Quenlix Camera 3\"."}));
  // With obs_auto off, asking again for a phone in place attempts it again.
  queue(3);
  link.pass();
  EXPECT_EQ(
      new_lines(),
      (Lines{"Phone 3 already in OBS: scene \"Quenlix Phone 3\", source \"Quenlix Camera 3\"."}));
  // The request was used up by the pass before, so this one has nothing to do.
  link.pass();
  EXPECT_TRUE(new_lines().empty());
}

TEST_F(ObsLinkTest, RefusalIsRecordedAndNotRetriedByItself) {
  FakeObsOptions o;
  o.refuse["CreateScene"] = {
      {"result", false}, {"code", 601}, {"comment", "A source already exists."}};
  FakeObs obs(o);
  point_at(obs);
  publish({linked(1, kUrl1)});
  ObsLink link(*shared, deps);
  link.pass();
  EXPECT_EQ(new_lines(), (Lines{"Connected to OBS 30.1.2.",
                                "Phone 1: OBS said no (601): A source already exists."}));
  EXPECT_EQ(phone_obs().at(1), (PhoneObs{"error", "OBS said no (601): A source already exists."}));
  // A refused request is an answer, so the connection stays, unlike the refused probe in
  // RefusedProbeDropsTheClient.
  EXPECT_TRUE(link.connected());
  obs.clear_records();
  link.pass();
  // The URL counts as handled even though adding failed; without that, each pass would repeat the
  // attempt and its log line.
  EXPECT_EQ(obs.request_types(), (std::vector<std::string>{"GetVersion"}));
  queue(1);  // the button tries again
  obs.set_options({});
  link.pass();
  EXPECT_EQ(phone_obs().at(1).state, "in_obs");
}

TEST_F(ObsLinkTest, DroppedClientAndTheReAddWithAuto) {
  FakeObsOptions o;
  // The server closes the connection in the middle of adding phone 1, which must then leave
  // neither a result nor a handled URL, so that the next connection tries it again.
  o.close_on["CreateInput"] = 1001;
  FakeObs obs(o);
  point_at(obs);
  publish({linked(1, kUrl1), linked(2, kUrl2)});
  queue(2);
  ObsLink link(*shared, deps);
  link.pass();
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(status().state, "closed");
  EXPECT_EQ(new_lines(), (Lines{"Connected to OBS 30.1.2.", "OBS closed."}));
  EXPECT_TRUE(phone_obs().empty());
  EXPECT_TRUE(link.handled_urls().empty());
  EXPECT_EQ(queued(), (std::set<std::uint8_t>{2}));  // phone 2 was not reached

  obs.set_options({});
  link.pass();
  EXPECT_EQ(new_lines(), kConnectedAndBothAdded);
  // After another drop, phones already in OBS keep their result and are not attempted again.
  obs.drop();
  for (int i = 0; i < 100 && link.connected(); ++i) link.pass();
  EXPECT_EQ(phone_obs().size(), 2u);
  new_lines();
  obs.clear_records();
  link.pass();
  EXPECT_EQ(new_lines(), (Lines{"Connected to OBS 30.1.2."}));
  // The reconnecting pass asks for the version twice, against once on a kept connection, and sends
  // nothing that touches a scene.
  EXPECT_EQ(obs.request_types(), (std::vector<std::string>{"GetVersion", "GetVersion"}));
}

TEST_F(ObsLinkTest, RefusedProbeDropsTheClient) {
  FakeObs obs;
  point_at(obs);
  ObsLink link(*shared, deps);
  link.pass();
  FakeObsOptions o;
  o.refuse["GetVersion"] = {{"result", false}, {"code", 500}};
  obs.set_options(o);
  // The socket is still open here; the refused GetVersion alone makes the pass give up the client.
  link.pass();
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(status().state, "closed");
}

TEST_F(ObsLinkTest, ApplyObsAutoWritesAndLogsEveryTime) {
  const auto file = data.path() / kSettingsFileName;
  apply_obs_auto(*shared, false);
  EXPECT_EQ(platform::read_file(file).value(), R"({"obs_auto":false})");
  // Spoils the file so that the next call, with an unchanged value, proves that it writes again.
  std::ofstream(file) << "changed";
  apply_obs_auto(*shared, false);
  EXPECT_EQ(platform::read_file(file).value(), R"({"obs_auto":false})");
  EXPECT_FALSE(shared->obs_link.obs_auto.load());
  EXPECT_FALSE(status().auto_);
  EXPECT_FALSE(load_obs_auto(data.path()));
  apply_obs_auto(*shared, true);
  EXPECT_EQ(platform::read_file(file).value(), R"({"obs_auto":true})");
  EXPECT_EQ(new_lines(), (Lines{"Phones go into OBS only with the Add to OBS button.",
                                "Phones go into OBS only with the Add to OBS button.",
                                "Phones go into OBS by themselves."}));
}

TEST_F(ObsLinkTest, ApplyObsAutoThatCannotWriteStillHolds) {
  std::ofstream(data.path() / "not-a-folder") << "x";
  // The data folder is a regular file here, so no settings file can be created beneath it. The
  // setting must still take effect in memory.
  auto blocked = Shared::create(data.path() / "not-a-folder");
  apply_obs_auto(*blocked, false);
  EXPECT_FALSE(blocked->obs_link.obs_auto.load());
  EXPECT_EQ(platform::read_file(data.path() / "not-a-folder").value(), "x");
}

TEST_F(ObsLinkTest, TurnOnCommandWritesTheTemporaryOBSFolder) {
  // Never the user's own OBS settings: the config and home folders point into the test's
  // folder, for this test only.
  const test::ScopedEnv config("XDG_CONFIG_HOME", data.path().string());
  const test::ScopedEnv home("HOME", data.path().string());
  std::filesystem::create_directories(data.path() / "obs-studio");
  // Other tests on this machine start processes called obs at any moment; whether OBS runs is
  // the one fact this test decides, and the obs tests check the real look-up.
  obs::ObsSystem system = obs::real_obs_system();
  system.running = [] { return false; };
  const Status s = obs_turn_on(*shared, system);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(lines(), Lines{obs::kSwitchedOnLine});
  EXPECT_TRUE(obs::read_ws_config(data.path() / "obs-studio")->server_enabled);
}

// The loop on its own thread while the window's commands and snapshots run.
TEST_F(ObsLinkTest, LoopAlongsideCommands) {
  FakeObs obs;
  point_at(obs);
  publish({linked(1, kUrl1)});
  std::atomic<int> pauses{0};
  // Counts the rounds and really waits 1 ms, so that the loop overlaps with the commands below.
  deps.sleep = [&](std::chrono::milliseconds) {
    ++pauses;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread loop([&] { obs_link_loop(*shared, deps, 60); });
  // Odd rounds queue phone 2 and switch obs_auto off, even ones queue phone 1 and switch it on.
  // Phone 2 has kUrl1 in rounds 0, 3, 6 and so on and kUrl2 otherwise, so its URL keeps changing
  // under the loop. Only EXPECT is used before the join: an ASSERT would return early and destroy
  // a joinable thread, which ends the program.
  for (int i = 0; i < 40; ++i) {
    queue(static_cast<std::uint8_t>(1 + i % 2));
    apply_obs_auto(*shared, i % 2 == 0);
    const Snapshot s = snapshot(*shared);
    EXPECT_TRUE(s.obs.has_value());
    publish({linked(1, kUrl1), linked(2, i % 3 ? kUrl2 : kUrl1)});
  }
  // After the join no other thread uses pauses or the status, so the 60 rounds can be checked
  // exactly.
  loop.join();
  EXPECT_EQ(pauses.load(), 60);
  EXPECT_EQ(status().state, "connected");
}

}  // namespace
}  // namespace quenlix
