/*
 * Drives the usbmux client's list and connect calls against a fake usbmuxd, checking the bytes
 * sent, how replies are judged and how long a call may wait. The client finds its service through
 * USBMUXD_SOCKET_ADDRESS, so each test that makes a call points that process-wide variable at its
 * own endpoint first. A test then loads the fake with a reply, a route or a delay, makes the call,
 * and compares the device list, error text or stream. Both calls share the framing and plist
 * checks, so several tests send one bad reply through each and expect the same text.
 */
#include "usbmux/usbmux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"
#include "usbmux/fake_usbmuxd.h"

namespace quenlix::usbmux {
namespace {

using testing::device_xml;
using testing::FakeUsbmuxd;
using testing::framed;
using testing::plist_payload;
using testing::deep_binary_plist;
using testing::shared_ladder_plist;

// A fragment of a reply dictionary's body, not a whole plist. The list and connect cases join it
// to their own keys.
const std::string kResult = "<key>MessageType</key><string>Result</string>";

// Gives each test a fresh fake. The member is constructed before SetUp runs, so its address is
// already known when the variable is set, and it is destroyed after TearDown has cleared the
// variable. Tests that set the address themselves use plain TEST with a ScopedEnv instead.
class UsbmuxTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("USBMUXD_SOCKET_ADDRESS", fake.address().c_str(), 1); }
  void TearDown() override { ::unsetenv("USBMUXD_SOCKET_ADDRESS"); }
  FakeUsbmuxd fake;
};

TEST(UsbmuxHeader, FieldsAreLittleEndianWords) {
  // Four 32-bit words, least significant byte first: 0x10, 0x02, 0, 0 reads as 0x0210, which is
  // 528. The tag has four different bytes, so a wrong byte order or a swapped pair shows up.
  const unsigned char bytes[16] = {0x10, 0x02, 0, 0, 1,    0,    0,    0,
                                   8,    0,    0, 0, 0x78, 0x56, 0x34, 0x12};
  const UsbmuxHeader h = decode_usbmux_header(bytes);
  EXPECT_EQ(h.length, 0x210u);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.message, 8u);
  EXPECT_EQ(h.tag, 0x12345678u);
  // Encoding must give back the same 16 bytes, which ties the two directions together and not just
  // the decoder to this table.
  const auto back = encode_usbmux_header(h);
  EXPECT_EQ(std::string(back.begin(), back.end()), std::string(bytes, bytes + 16));
}

TEST(UsbmuxRequest, ListDevicesGoesOutInTheWritersXmlLayout) {
  // The payload is compared byte for byte, so key order, the tab before each entry and the missing
  // newline after the closing plist tag all count. A change to the client's version or program
  // name must be made here too.
  const std::string expected_payload =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>MessageType</key>\n\t<string>ListDevices</string>\n"
      "\t<key>ClientVersionString</key>\n\t<string>quenlix-desktop-0.1.1</string>\n"
      "\t<key>ProgName</key>\n\t<string>Quenlix for OBS</string>\n"
      "\t<key>kLibUSBMuxVersion</key>\n\t<integer>3</integer>\n"
      "</dict>\n"
      "</plist>";
  const Plist request = usbmux_request("ListDevices");
  const std::string message = usbmux_frame(request.get());
  ASSERT_GE(message.size(), 16u);
  const UsbmuxHeader h =
      decode_usbmux_header(reinterpret_cast<const unsigned char*>(message.data()));
  // The length word counts the 16-byte header as well as the payload, so it equals the size of the
  // whole message.
  EXPECT_EQ(h.length, message.size());
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.message, 8u);
  EXPECT_EQ(h.tag, 1u);
  EXPECT_EQ(message.substr(16), expected_payload);
}

// One reply whose header states a length chosen apart from the payload really sent, so the two can
// disagree.
struct LengthCase {
  std::uint32_t length;
  std::string payload;  // sent after the header; nothing more follows
  std::string error;    // empty: the reply is read
};

// GoogleTest prints a parameter when it reports a test. Printing just the length keeps the
// payload, about a megabyte in one case, out of the output.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.length; }

class UsbmuxLengthWord : public UsbmuxTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(UsbmuxLengthWord, IsBoundedBeforeThePayloadIsRead) {
  const LengthCase& c = GetParam();
  fake.set_raw_reply(framed(c.payload, c.length));
  auto devices = usbmux_list_devices();
  if (c.error.empty()) {
    ASSERT_TRUE(devices.ok()) << devices.error();
    // The accepted case must also be parsed to its end: the device comes before the padding, and
    // the closing tags come after it.
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].serial, "big");
  } else {
    ASSERT_FALSE(devices.ok());
    EXPECT_EQ(devices.error(), c.error);
  }
}

// Builds a valid one-device plist of exactly the given size by filling an unused Pad string. The
// size must be at least that of head plus tail, as the subtraction is unsigned and would wrap to a
// huge count.
std::string padded_to(std::size_t size) {
  const std::string head = "<plist version=\"1.0\"><dict><key>DeviceList</key><array>" +
                           device_xml(4, "big") + "</array><key>Pad</key><string>";
  const std::string tail = "</string></dict></plist>";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The cases sit on both sides of each limit. 15 is less than the header itself, while 16 is a
// valid length that leaves no payload to parse. At the top, 1,048,560 payload bytes plus 16 make
// 1,048,576, which is accepted, and one more is refused. 0xffffffff must be reported as
// 4294967295, so the word has to stay unsigned.
INSTANTIATE_TEST_SUITE_P(
    Words, UsbmuxLengthWord,
    ::testing::Values(
        LengthCase{15, "", "usbmuxd sent a 15-byte message"},
        LengthCase{16, "", "usbmuxd sent a reply that is not a property list"},
        // Only the header comes: reading any payload would end in the time-out instead.
        LengthCase{1'048'577, "", "usbmuxd sent a 1048577-byte message"},
        LengthCase{0xffffffff, "", "usbmuxd sent a 4294967295-byte message"},
        LengthCase{1'048'576, padded_to(1'048'560), ""}));

TEST_F(UsbmuxTest, RepliesThatAreNoDictionaryOrNoPlistFail) {
  // The first reply is a well-formed plist with the wrong root type and has its own text. The
  // other two cannot be parsed at all, and a binary signature at the start does not change the
  // error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<plist version=\"1.0\"><array><string>a</string></array></plist>",
       "usbmuxd sent a plist that is not a dictionary"},
      {"this is not a property list at all", "usbmuxd sent a reply that is not a property list"},
      {"bplist00\xff\xff\xff", "usbmuxd sent a reply that is not a property list"},
  };
  for (const auto& [payload, error] : cases) {
    fake.set_raw_reply(framed(payload));
    auto devices = usbmux_list_devices();
    ASSERT_FALSE(devices.ok()) << payload;
    EXPECT_EQ(devices.error(), error) << payload;
    // The same reply is still set, so the connect call must reject it with the same text as the
    // list call.
    auto stream = usbmux_connect_port(1, 8555);
    ASSERT_TRUE(std::holds_alternative<UsbmuxConnectError>(stream));
    EXPECT_EQ(std::get<UsbmuxConnectError>(stream).text, error);
  }
}

// Each level costs 15 bytes, 7 to open and 8 to close, so 60,000 levels take about 900,000 bytes
// and still fit in one message.
std::string xml_nested_arrays(std::size_t levels) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceList</key>";
  for (std::size_t i = 0; i < levels; ++i) xml += "<array>";
  for (std::size_t i = 0; i < levels; ++i) xml += "</array>";
  return xml + "</dict></plist>";
}

// Replies the library's reader would crash on, stall on, or read past its table for: each is
// refused with its text, for both requests, and the process goes on.
TEST_F(UsbmuxTest, HostileRepliesAreRefusedBeforeTheyAreRead) {
  const std::string deep = "usbmuxd sent a property list nested too deeply";
  // The last payload takes its runs of zero bytes from std::string(count, '\0'), because a literal
  // converted from a char pointer would end at its first zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {deep_binary_plist(100'000), deep},
      {xml_nested_arrays(60'000), deep},
      {shared_ladder_plist(30), "usbmuxd sent a property list with too many values"},
      {"bplist00\xA1\x05\x08" + std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') +
           "\x01" + std::string(15, '\0') + "\x0A",
       "usbmuxd sent a reply that is not a property list"},
  };
  for (const auto& [payload, error] : cases) {
    // Keeps each payload within the message limit, header included. Otherwise the length check
    // would refuse it first and the checks meant here would not be reached.
    ASSERT_LE(payload.size() + 16, kMaxMessage);
    fake.set_raw_reply(framed(payload));
    auto devices = usbmux_list_devices();
    ASSERT_FALSE(devices.ok()) << error;
    EXPECT_EQ(devices.error(), error);
    auto stream = usbmux_connect_port(1, 8555);
    ASSERT_TRUE(std::holds_alternative<UsbmuxConnectError>(stream));
    EXPECT_EQ(std::get<UsbmuxConnectError>(stream).text, error);
  }
}

struct ListCase {
  std::string name;
  std::string body;  // the reply dictionary's body
  std::vector<UsbmuxDevice> devices;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

std::string list_of(const std::string& entries) {
  return "<key>DeviceList</key><array>" + entries + "</array>" + kResult;
}

// Pairs each case with a flag for the reply's encoding, so XML and binary replies must give the
// same devices.
class UsbmuxDeviceList : public UsbmuxTest,
                         public ::testing::WithParamInterface<std::tuple<ListCase, bool>> {};

TEST_P(UsbmuxDeviceList, KeepsUsbDevicesFirstOfEachSerial) {
  const auto& [c, binary] = GetParam();
  fake.set_binary(binary);
  fake.set_list_body(c.body);
  auto devices = usbmux_list_devices();
  // Bad entries, or a missing list, must not fail the call: each case expects success with
  // whatever usable devices remain, possibly none.
  ASSERT_TRUE(devices.ok()) << devices.error();
  EXPECT_EQ(*devices, c.devices);
}

const UsbmuxDevice kA{"A1", "USB", 7};
const UsbmuxDevice kB{"B2", "USB", 9};

// Eight bodies in two encodings give 16 tests. In duplicate_serial, A1 comes as USB device 7, then
// as Network and USB device 9, and just device 7 is kept. The connection type must match "USB"
// exactly, so "usb" is dropped, but an entry where it is missing or not text counts as USB. An
// entry with a negative, non-integer or missing id, or a serial that is not text, is skipped while
// its neighbours stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbmuxDeviceList,
    ::testing::Combine(
        ::testing::Values(
            ListCase{"two", list_of(device_xml(7, "A1") + device_xml(9, "B2")), {kA, kB}},
            ListCase{
                "duplicate_serial",
                list_of(device_xml(7, "A1") + device_xml(9, "A1", "Network") + device_xml(9, "A1")),
                {kA}},
            ListCase{"other_connection_types",
                     list_of(device_xml(3, "N", "Network") + device_xml(4, "L", "usb") +
                             device_xml(7, "A1")),
                     {kA}},
            ListCase{"connection_type_missing_or_not_text",
                     list_of(device_xml(7, "A1", std::nullopt) +
                             device_xml(9, "B2", std::nullopt,
                                        "<key>ConnectionType</key><integer>1</integer>")),
                     {kA, kB}},
            ListCase{"bad_device_ids",
                     list_of("<dict><key>Properties</key><dict><key>DeviceID</key><integer>-1"
                             "</integer><key>SerialNumber</key><string>neg</string></dict></dict>"
                             "<dict><key>Properties</key><dict><key>DeviceID</key><string>5"
                             "</string><key>SerialNumber</key><string>str</string></dict></dict>"
                             "<dict><key>Properties</key><dict><key>SerialNumber</key><string>"
                             "none</string></dict></dict>" +
                             device_xml(7, "A1")),
                     {kA}},
            ListCase{"bad_entries",
                     list_of("<string>x</string><dict/><dict><key>Properties</key><string>p"
                             "</string></dict><dict><key>Properties</key><dict><key>DeviceID"
                             "</key><integer>2</integer><key>SerialNumber</key><integer>2"
                             "</integer></dict></dict>" +
                             device_xml(9, "B2")),
                     {kB}},
            ListCase{"no_device_list", kResult + "<key>Number</key><integer>1</integer>", {}},
            ListCase{"device_list_not_an_array", "<key>DeviceList</key><dict/>" + kResult, {}}),
        ::testing::Bool()),
    [](const auto& info) {
      // GoogleTest needs unique names made of letters, digits and underscores. The suffix keeps
      // the two encodings of one case apart, as in two_xml and two_binary, and the case names must
      // keep to those characters too.
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_binary" : "_xml");
    });

TEST_F(UsbmuxTest, ConnectSendsTheDeviceAndTheSwappedPort) {
  // Some answer is needed for the call to finish, but its result is ignored here: the test looks
  // at the recorded request.
  fake.answer_number(41, 3);
  (void)usbmux_connect_port(41, 8555);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message_type, "Connect");
  EXPECT_EQ(requests[0].device_id, 41u);
  // The port travels with its two bytes swapped: 8555 is 0x216B, and 0x6B21 is 27425.
  EXPECT_EQ(requests[0].port_number, 27425u);
  EXPECT_EQ(requests[0].header.version, 1u);
  EXPECT_EQ(requests[0].header.message, 8u);
  EXPECT_EQ(requests[0].header.tag, 1u);
  EXPECT_EQ(requests[0].header.length, 16 + requests[0].payload.size());
  // The four base keys come first, the two of Connect after them.
  const std::string& p = requests[0].payload;
  EXPECT_LT(p.find("kLibUSBMuxVersion"), p.find("<key>DeviceID"));
  EXPECT_LT(p.find("<key>DeviceID"), p.find("<key>PortNumber"));
  EXPECT_NE(p.back(), '\n');
}

// One answer to a connect request. The flag tells whether the error kind must be Refused, and the
// text is the message expected with it.
struct ConnectCase {
  std::string name;
  std::string body;
  bool refused;
  std::string text;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class UsbmuxConnectAnswer : public UsbmuxTest,
                            public ::testing::WithParamInterface<std::tuple<ConnectCase, bool>> {};

TEST_P(UsbmuxConnectAnswer, MapsToRefusedOrFailed) {
  const auto& [c, binary] = GetParam();
  fake.set_binary(binary);
  fake.answer(5, c.body);
  auto result = usbmux_connect_port(5, 8555);
  ASSERT_TRUE(std::holds_alternative<UsbmuxConnectError>(result));
  const auto& error = std::get<UsbmuxConnectError>(result);
  // Compares two booleans, so a case marked false accepts any kind other than Refused.
  EXPECT_EQ(error.kind == UsbmuxConnectError::Kind::Refused, c.refused);
  EXPECT_EQ(error.text, c.text);
}

// Number 3 alone maps to Refused, with no text; 2 and 6 fail with the number in the message. An
// answer that cannot be used gives "usbmuxd gave no result": a 0 under another message type or
// sent as text must not pass for success, and -3 must not be taken for 3.
INSTANTIATE_TEST_SUITE_P(
    Answers, UsbmuxConnectAnswer,
    ::testing::Combine(
        ::testing::Values(
            ConnectCase{"number3", kResult + "<key>Number</key><integer>3</integer>", true, ""},
            ConnectCase{"number2", kResult + "<key>Number</key><integer>2</integer>", false,
                        "usbmuxd answered 2"},
            ConnectCase{"number6", kResult + "<key>Number</key><integer>6</integer>", false,
                        "usbmuxd answered 6"},
            ConnectCase{"other_type",
                        "<key>MessageType</key><string>Attached</string><key>Number</key>"
                        "<integer>0</integer>",
                        false, "usbmuxd gave no result"},
            ConnectCase{"number_text", kResult + "<key>Number</key><string>0</string>", false,
                        "usbmuxd gave no result"},
            ConnectCase{"number_negative", kResult + "<key>Number</key><integer>-3</integer>",
                        false, "usbmuxd gave no result"},
            ConnectCase{"number_missing", kResult, false, "usbmuxd gave no result"}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_binary" : "_xml");
    });

TEST_F(UsbmuxTest, ConnectedStreamCarriesThePhonesBytesWithoutTimeOut) {
  // Stands in for the app on the phone: it replies once it has five bytes, so the exchange proves
  // that data flows both ways after the handshake.
  testing::PhoneServer phone([](platform::TcpStream& s) {
    char buffer[5];
    if (s.read_exact(buffer, 5)) (void)s.write_all("pong!", 5);
  });
  fake.set_binary(true);
  fake.route(12, phone.port());
  auto result = usbmux_connect_port(12, 8555);
  // The streamed message is evaluated just when the assertion fails, so std::get is not asked for
  // an error the variant does not hold.
  ASSERT_TRUE(std::holds_alternative<platform::TcpStream>(result))
      << std::get<UsbmuxConnectError>(result).text;
  auto& stream = std::get<platform::TcpStream>(result);
  // Starts with non-zero values so that the zeros checked below must come from getsockopt. A zero
  // SO_RCVTIMEO means reads wait without limit; a time-out left over from the handshake would cut
  // off a stream that is merely quiet.
  timeval tv{1, 1};
  socklen_t size = sizeof tv;
  ASSERT_EQ(::getsockopt(stream.native(), SOL_SOCKET, SO_RCVTIMEO, &tv, &size), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  ASSERT_TRUE(stream.write_all("ping!", 5));
  char buffer[5];
  ASSERT_TRUE(stream.read_exact(buffer, 5));
  EXPECT_EQ(std::string(buffer, 5), "pong!");
}

TEST_F(UsbmuxTest, UnknownDeviceIsFailedWithTheServicesNumber) {
  // Device 99 has neither a route nor an answer set, so the fake's own default reply decides the
  // outcome.
  auto result = usbmux_connect_port(99, 8555);
  ASSERT_TRUE(std::holds_alternative<UsbmuxConnectError>(result));
  EXPECT_EQ(std::get<UsbmuxConnectError>(result).text, "usbmuxd answered 2");
}

TEST_F(UsbmuxTest, SilenceEndsInTheReadTimeOut) {
  fake.set_silent(true);
  const auto start = std::chrono::steady_clock::now();
  auto devices = usbmux_list_devices();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error(), "the read timed out");
  // The lower bound sits 100 ms under five seconds to allow for timer rounding. It also shows that
  // the call really waited and did not fail early with the same text.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(30));
}

// One byte every 100 ms keeps every single wait short; the reply as a whole is late.
TEST_F(UsbmuxTest, ATrickledReplyEndsFiveSecondsAfterTheReadStarted) {
  fake.set_devices(device_xml(7, "A1") + device_xml(9, "B2"));
  fake.answer_number(5, 3);
  // At this pace the 16-byte header alone takes about 1.6 seconds, and five seconds bring about 50
  // bytes, less than either reply. A limit restarted at each read would never expire here, so the
  // deadline has to cover the whole reply.
  fake.set_trickle(std::chrono::milliseconds(100));
  // ASSERT macros return from the enclosing function and need it to return void. They therefore
  // sit in the lambdas passed in, while this one returns the time taken. A failed assertion ends
  // that lambda, not the test.
  const auto timed = [](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
  };
  const auto list_took = timed([] {
    auto devices = usbmux_list_devices();
    ASSERT_FALSE(devices.ok());
    EXPECT_EQ(devices.error(), "the read timed out");
  });
  const auto connect_took = timed([] {
    auto stream = usbmux_connect_port(5, 8555);
    ASSERT_TRUE(std::holds_alternative<UsbmuxConnectError>(stream));
    EXPECT_EQ(std::get<UsbmuxConnectError>(stream).text, "the read timed out");
  });
  for (const auto took : {list_took, connect_took}) {
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(6500));
  }
}

TEST(UsbmuxAddress, AUnixSocketCarriesRequestsAndThePhonesStream) {
  FakeUsbmuxd fake;
  testing::PhoneServer phone([](platform::TcpStream& s) { (void)s.write_all("camera", 6); });
  fake.set_devices(device_xml(7, "A1"));
  fake.route(7, phone.port());
  // Plain TEST is used because the fixture would set the variable to the fake's other address. The
  // path follows the "UNIX:" prefix directly, and the variable must stay set for both calls below.
  test::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "UNIX:" + fake.listen_unix());
  auto devices = usbmux_list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  EXPECT_EQ(*devices, (std::vector<UsbmuxDevice>{{"A1", "USB", 7}}));
  auto result = usbmux_connect_port(7, 8555);
  ASSERT_TRUE(std::holds_alternative<platform::TcpStream>(result))
      << std::get<UsbmuxConnectError>(result).text;
  EXPECT_EQ(testing::read_all(std::get<platform::TcpStream>(result)), "camera");
}

// A configured UNIX socket whose listener never accepts and whose queue is full: the connect
// gives up within its time-out instead of holding the caller until the queue drains.
TEST(UsbmuxAddress, AConfiguredSocketWithAFullQueueFailsWithinTheConnectTimeout) {
  test::TempDir dir;
  const std::string path = (dir.path() / "usbmuxd").string();
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for a terminating zero. copy() does not write one, so it comes from
  // the zero-initialised address.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Fills the listener's queue with connections that are never accepted. These sockets are
  // non-blocking, so on Linux a full queue shows as EAGAIN, where a blocking connect would wait.
  // Any other error means the setup failed, and so does an empty list afterwards.
  std::vector<platform::UniqueFd> queued;
  for (int i = 0; i < 16; ++i) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    queued.push_back(std::move(fd));
  }
  ASSERT_FALSE(queued.empty());
  test::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "UNIX:" + path);
  const auto start = std::chrono::steady_clock::now();
  // Runs on its own thread so that a connect that hangs can be noticed and released. The variable
  // is set before the thread starts, so it is not changed while the call may be reading it.
  auto listed = std::async(std::launch::async, [] { return usbmux_list_devices(); });
  const bool ended = listed.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
  if (!ended) listener.reset();  // wakes a connect still waiting, so the test ends
  const Result<std::vector<UsbmuxDevice>> devices = listed.get();
  EXPECT_TRUE(ended) << "the connect waited past its time-out";
  // Tighter than the four-second wait above, which serves just to keep the test from hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_FALSE(devices.ok());
  // The failure must come from connecting. A read time-out would mean that the request got past
  // the full queue.
  EXPECT_NE(devices.error(), "the read timed out");
  auto stream = usbmux_connect_port(1, 8555);
  ASSERT_TRUE(std::holds_alternative<UsbmuxConnectError>(stream));
  EXPECT_EQ(std::get<UsbmuxConnectError>(stream).kind, UsbmuxConnectError::Kind::Failed);
}

TEST(UsbmuxAddress, ComesFromTheEnvironmentWithoutFallback) {
  FakeUsbmuxd fake;
  // Binding to port 0 lets the system pick a free port. Closing the listener then leaves a number
  // where nothing is expected to listen, so connecting to it fails.
  auto closed = platform::TcpListener::bind_loopback(0);
  ASSERT_TRUE(closed.ok());
  const std::string closed_port = std::to_string(closed->port());
  closed->close();
  struct Case {
    std::string address;
    bool works;
  };
  // The prefix is case-sensitive: "unix:" fails even with usbmuxd's usual socket path. The fake
  // keeps running throughout, so the failing rows fail because of their address and not for want
  // of a service.
  const std::vector<Case> cases = {
      {fake.address(), true},
      {"localhost:" + std::to_string(fake.port()), true},
      {"[::1]:" + closed_port, false},
      {"127.0.0.1:" + closed_port, false},
      {"", false},
      {"127.0.0.1", false},
      {"127.0.0.1:notaport", false},
      {"UNIX:/nonexistent/quenlix/usbmuxd", false},
      {"UNIX:", false},
      {"unix:/var/run/usbmuxd", false},
  };
  for (const Case& c : cases) {
    // The variable changes on each pass within one process, so the client must look it up again
    // for each call and not keep the first address.
    test::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", c.address);
    auto devices = usbmux_list_devices();
    EXPECT_EQ(devices.ok(), c.works)
        << "'" << c.address << "' " << (devices.ok() ? "" : devices.error());
    auto stream = usbmux_connect_port(1, 8555);
    ASSERT_TRUE(std::holds_alternative<UsbmuxConnectError>(stream));
    // Holds for the working addresses too: the fake has no route for device 1, so connecting still
    // fails. An unreachable service must be Failed as well, since Refused is kept for the
    // service's answer 3.
    EXPECT_EQ(std::get<UsbmuxConnectError>(stream).kind, UsbmuxConnectError::Kind::Failed);
  }
}

}  // namespace
}  // namespace quenlix::usbmux
