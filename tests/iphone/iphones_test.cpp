/*
 * Runs link_iphones pass by pass against a fake usbmuxd and checks the rows, log lines, saved
 * slots and local links that result. A test sets the fake's devices and answers, calls pass(), and
 * looks at what changed; the fixture's LinkContext carries links, slots and already logged keys
 * from one pass to the next. The opener binds ephemeral ports in place of the fixed ones and
 * records the mapping, so clients reach a link through connect_link. new_lines() returns only the
 * lines added since its last call, which lets a test prove that a repeated pass logs nothing.
 */
#include "linker/iphones.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linker/slots.h"
#include "usbmux/fake_usbmuxd.h"

namespace quenlix {
namespace {

using platform::TcpStream;
using testing::device_xml;
using testing::FakeUsbmuxd;
using testing::PhoneServer;

const char* kBusyText = "Port 8565 on this computer is busy or blocked: ";

void echo(TcpStream& s) {
  char buffer[4096];
  for (;;) {
    auto n = s.read_some(buffer, sizeof buffer);
    if (!n || *n == 0 || !s.write_all(buffer, *n)) return;
  }
}

class IphoneStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("USBMUXD_SOCKET_ADDRESS", fake.address().c_str(), 1);
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a literal.
    char templ[] = "/tmp/quenlix-iphones-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
    shared = Shared::create(dir);
    slots_path = dir / "phones.json";
  }
  void TearDown() override {
    // Drops the links while the fake and the folder still exist; the fixture's members are
    // destroyed only after TearDown.
    context.iphone_links.clear();
    std::filesystem::remove_all(dir);
  }

  // Binds an ephemeral port in place of the fixed one and remembers which; a port in `busy`
  // is bound to one the test already holds, so the bind fails the real way.
  IphoneListenerOpener opener() {
    return [this](std::uint16_t port) -> Result<platform::TcpListener> {
      // Port 0 lets the system choose a free port; `held` stays bound for the whole test, so its
      // port is certain to conflict.
      const std::uint16_t real = busy.count(port) != 0 ? held.port() : 0;
      auto listener = platform::TcpListener::bind_loopback(real);
      // Keyed by the fixed port, so tests go on using 8555 or 8565 whatever port was really bound.
      if (listener) ports[port] = listener->port();
      return listener;
    };
  }

  IphoneStep pass() { return link_iphones(*shared, context, slots_path, opener()); }

  // The log's messages, oldest first, without their time.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Cuts a fixed prefix of 10 characters; a shorter line would make substr throw.
    for (const std::string& line : shared->logger.recent()) out.push_back(line.substr(10));
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> new_lines() {
    std::vector<std::string> all = lines();
    // Lines before seen_lines were returned by an earlier call. The log has to keep its old lines
    // for this index to hold.
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_lines), all.end());
    seen_lines = all.size();
    return fresh;
  }

  // Connects to the local link of the phone whose fixed port is `port`.
  Result<TcpStream> connect_link(std::uint16_t port) {
    return platform::tcp_connect("127.0.0.1", ports.at(port), std::chrono::seconds(5));
  }
  // True once the link's listener refuses connections (bounded wait).
  bool listener_gone(std::uint16_t port) {
    // At most 300 rounds with a 20 ms pause, about 6 seconds of sleep. The polling allows for a
    // listener that closes some time after its link is dropped.
    for (int i = 0; i < 300; ++i) {
      if (!connect_link(port).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  FakeUsbmuxd fake;
  std::filesystem::path dir;
  std::filesystem::path slots_path;
  std::unique_ptr<Shared> shared;
  LinkContext context;
  std::set<std::uint16_t> busy;
  platform::TcpListener held = platform::TcpListener::bind_loopback(0).value();
  std::map<std::uint16_t, std::uint16_t> ports;
  std::size_t seen_lines = 0;
};

Phone linked(const std::string& serial, std::uint8_t phone, std::optional<std::string> message) {
  Phone row;
  row.serial = serial;
  row.phone = phone;
  row.model = "iPhone";
  row.kind = "iphone";
  // Phone 1 gives 8545 + 10 = 8555 and phone 2 gives 8565, the fixed ports the tests look up.
  row.url = "http://127.0.0.1:" + std::to_string(8545 + 10 * phone) + "/";
  row.state = "linked";
  row.message = std::move(message);
  return row;
}

TEST_F(IphoneStepTest, LinksTwoIphonesAndUnlinksThemWhileUsbmuxdIsAway) {
  PhoneServer app(echo);
  fake.route(7, app.port());
  fake.answer_number(9, 3);
  fake.set_devices(device_xml(7, "AAA") + device_xml(9, "BBB"));

  IphoneStep step = pass();
  EXPECT_EQ(step.state, "ready");
  EXPECT_EQ(step.rows, (std::vector<Phone>{linked("AAA", 1, std::nullopt),
                                           linked("BBB", 2, kStartWebcamText)}));
  EXPECT_EQ(new_lines(),
            (std::vector<std::string>{"Phone 1 linked: iPhone (AAA)  ->  http://127.0.0.1:8555/",
                                      "Phone 2 linked: iPhone (BBB)  ->  http://127.0.0.1:8565/"}));
  // Slots count from 0 and phones from 1: slot 0 is phone 1 on 8555.
  EXPECT_EQ(load_phone_slots(slots_path), (std::vector<PhoneSlot>{{"AAA", 0}, {"BBB", 1}}));
  auto client = connect_link(8555);
  ASSERT_TRUE(client.ok()) << client.error();
  char buffer[2];
  ASSERT_TRUE(client->write_all("hi", 2));
  ASSERT_TRUE(client->read_exact(buffer, 2));

  // The second round shows that recovery resets the state: the stopped and missing lines appear
  // again after a pass that found usbmuxd, and the relinked phones get their old numbers.
  for (int round = 0; round < 2; ++round) {
    fake.set_down(true);
    step = pass();
    EXPECT_EQ(step.state, "missing");
    EXPECT_TRUE(step.rows.empty());
    const std::vector<std::string> logged = new_lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], kUsbmuxStoppedText);
    // rfind with position 0 tests for a prefix only; the text after the bracket is left open.
    EXPECT_EQ(logged[1].rfind("No iPhone link: Apple's USB service is not running (", 0), 0u)
        << logged[1];
    EXPECT_TRUE(context.iphone_links.empty());
    EXPECT_TRUE(listener_gone(8555));
    EXPECT_TRUE(listener_gone(8565));
    (void)pass();
    EXPECT_TRUE(new_lines().empty());  // the key holds the message back

    fake.set_down(false);
    step = pass();
    EXPECT_EQ(step.state, "ready");
    EXPECT_EQ(step.rows.size(), 2u);
    EXPECT_EQ(new_lines(), (std::vector<std::string>{
                               "Phone 1 linked: iPhone (AAA)  ->  http://127.0.0.1:8555/",
                               "Phone 2 linked: iPhone (BBB)  ->  http://127.0.0.1:8565/"}));
    EXPECT_EQ(context.iphone_links.size(), 2u);
    EXPECT_TRUE(connect_link(8565).ok());
  }
}

TEST_F(IphoneStepTest, TheCheckGivesTheAdviceTexts) {
  PhoneServer app(echo);
  fake.set_devices(device_xml(5, "CCC"));
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> message;
  };
  // Each setup changes the answer for device 5 while the device stays listed, so the row's message
  // changes and its link stays. An answer without a result number gets the same advice as an
  // unknown device.
  const std::vector<Case> cases = {
      {"app not serving", [&] { fake.answer_number(5, 3); }, kStartWebcamText},
      {"app serving", [&] { fake.route(5, app.port()); }, std::nullopt},
      {"device unknown", [&] { fake.answer_number(5, 2); }, kTrustText},
      {"no result", [&] { fake.answer(5, "<key>Number</key><integer>0</integer>"); }, kTrustText},
  };
  for (const Case& c : cases) {
    c.setup();
    IphoneStep step = pass();
    ASSERT_EQ(step.rows.size(), 1u) << c.name;
    EXPECT_EQ(step.rows[0], linked("CCC", 1, c.message)) << c.name;
  }
  // One link all along, whatever the check said.
  EXPECT_EQ(new_lines().size(), 1u);
  // One connect per pass: the check opens a stream to the phone once, and an idle link opens none.
  EXPECT_EQ(fake.connect_count(), cases.size());
}

TEST_F(IphoneStepTest, ABusyPortGivesAnErrorRowUntilItIsFree) {
  fake.set_devices(device_xml(1, "AAA") + device_xml(2, "BBB"));
  fake.answer_number(1, 3);
  fake.answer_number(2, 3);
  busy.insert(8565);
  // The second pass gives the same error row again, while the log below holds the message once.
  for (int i = 0; i < 2; ++i) {
    IphoneStep step = pass();
    ASSERT_EQ(step.rows.size(), 2u);
    EXPECT_EQ(step.rows[0].state, "linked");
    const Phone& row = step.rows[1];
    EXPECT_EQ(row.state, "error");
    EXPECT_EQ(row.phone, 2);
    EXPECT_EQ(row.url, std::nullopt);
    ASSERT_TRUE(row.message.has_value());
    EXPECT_EQ(row.message->rfind(kBusyText, 0), 0u) << *row.message;
    EXPECT_GT(row.message->size(), std::string(kBusyText).size());
  }
  const std::vector<std::string> logged = new_lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "Phone 1 linked: iPhone (AAA)  ->  http://127.0.0.1:8555/");
  EXPECT_EQ(logged[1].rfind(kBusyText, 0), 0u);
  EXPECT_TRUE(context.logged_keys.count("err:BBB:1"));
  EXPECT_FALSE(context.iphone_links.count("BBB"));

  busy.clear();
  // With the port free the next pass binds it in the same slot, so no restart or replug is needed.
  IphoneStep step = pass();
  EXPECT_EQ(step.rows[1], linked("BBB", 2, kStartWebcamText));
  EXPECT_EQ(new_lines(),
            (std::vector<std::string>{"Phone 2 linked: iPhone (BBB)  ->  http://127.0.0.1:8565/"}));
}

TEST_F(IphoneStepTest, ANinthSerialIsFull) {
  // Fills slots 0 to 7, so S3 already owns slot 3 and becomes phone 4 on 8545 + 40 = 8585, while
  // NINTH finds none free.
  for (std::uint8_t s = 0; s < 8; ++s) add_phone_slot(context.slots, "S" + std::to_string(s), s);
  fake.set_devices(device_xml(3, "S3") + device_xml(4, "NINTH"));
  fake.answer_number(3, 3);
  fake.answer_number(4, 3);
  Phone full;
  full.serial = "NINTH";
  full.model = "iPhone";
  full.kind = "iphone";
  full.state = "full";
  full.message = "No free link for this iPhone: 8 phones is the most. Unplug one.";
  for (int i = 0; i < 2; ++i) {
    IphoneStep step = pass();
    EXPECT_EQ(step.rows, (std::vector<Phone>{linked("S3", 4, kStartWebcamText), full}));
  }
  EXPECT_EQ(new_lines(),
            (std::vector<std::string>{"Phone 4 linked: iPhone (S3)  ->  http://127.0.0.1:8585/",
                                      *full.message}));
  EXPECT_FALSE(std::filesystem::exists(slots_path));  // no new slot, nothing saved
}

TEST_F(IphoneStepTest, AReplugWithANewNumberKeepsTheLink) {
  PhoneServer before([](TcpStream& s) { (void)s.write_all("A", 1); });
  PhoneServer after([](TcpStream& s) { (void)s.write_all("B", 1); });
  fake.route(7, before.port());
  fake.route(8, after.port());
  fake.set_devices(device_xml(7, "AAA"));
  (void)pass();
  fake.set_devices(device_xml(8, "AAA"));
  // The serial decides the slot, not the device number: the link for AAA stays and uses number 8
  // for new connections, which is why the client below reads B.
  IphoneStep step = pass();
  EXPECT_EQ(step.rows, (std::vector<Phone>{linked("AAA", 1, std::nullopt)}));
  EXPECT_EQ(new_lines().size(), 1u);  // only the first "linked" line
  EXPECT_EQ(ports.size(), 1u);        // one listener all along
  auto client = connect_link(8555);
  ASSERT_TRUE(client.ok());
  char c = 0;
  ASSERT_TRUE(client->read_exact(&c, 1));
  EXPECT_EQ(c, 'B');
}

TEST_F(IphoneStepTest, AnEmptyListUnplugsEveryIphone) {
  fake.set_devices(device_xml(1, "AAA") + device_xml(2, "BBB"));
  fake.answer_number(1, 3);
  fake.answer_number(2, 3);
  (void)pass();
  (void)new_lines();
  fake.set_devices("");
  IphoneStep step = pass();
  // An empty list from a running usbmuxd is "ready" with no rows, unlike the "missing" of a
  // stopped one.
  EXPECT_EQ(step.state, "ready");
  EXPECT_TRUE(step.rows.empty());
  std::vector<std::string> logged = new_lines();
  // Sorted because the order of the unplug lines is not part of the check.
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"Phone 1 unplugged (iPhone AAA).",
                                              "Phone 2 unplugged (iPhone BBB)."}));
  EXPECT_TRUE(context.iphone_links.empty());
  EXPECT_TRUE(listener_gone(8555));
  EXPECT_TRUE(listener_gone(8565));
}

TEST_F(IphoneStepTest, AFailedSaveIsLoggedOnceAndTheSlotHolds) {
  // A regular file sits where a folder is needed, so creating the folder fails whatever the user's
  // rights.
  std::ofstream(dir / "file") << "x";
  slots_path = dir / "file" / "phones.json";  // its folder cannot be made
  fake.set_devices(device_xml(1, "AAA"));
  fake.answer_number(1, 3);
  (void)pass();
  // The second pass repeats neither line, and AAA keeps phone 1 from the slots in memory.
  IphoneStep step = pass();
  EXPECT_EQ(step.rows, (std::vector<Phone>{linked("AAA", 1, kStartWebcamText)}));
  const std::vector<std::string> logged = new_lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].rfind("Could not save " + slots_path.string() + ": ", 0), 0u) << logged[0];
  EXPECT_EQ(logged[1], "Phone 1 linked: iPhone (AAA)  ->  http://127.0.0.1:8555/");
}

}  // namespace
}  // namespace quenlix
