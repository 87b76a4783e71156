/*
 * Tests the OBS client from the inside out. The first group feeds literal JSON to the pure helpers
 * for authentication, message checks, reply decoding and error texts. The later groups start a
 * FakeObs with options that make it refuse, stall, close or send noise, then check which kind of
 * error obs_connect or obs_request returns. Errors fall into closed, bad password, refused and
 * other, and much of the file is about keeping those four apart.
 */
#include "obs/client.h"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/text.h"
#include "obs/fake_obs_server.h"

namespace quenlix::obs {
namespace {

using nlohmann::json;
using testing::FakeObs;
using testing::FakeObsOptions;

// Short read time-outs keep the silent-server cases quick; one case keeps the real ones.
const ObsTimeouts kQuick{std::chrono::milliseconds(2000), std::chrono::milliseconds(700),
                         std::chrono::milliseconds(700)};

// Gives a placeholder for other kinds of error, so a wrong kind fails the comparison with a
// readable text instead of dereferencing null.
std::string other_text(const ObsError& e) {
  return e.other() ? e.other()->text : "(not Other)";
}

// The arguments are password, salt, challenge, in that order; swapping the last two changes the
// digest. FakeObs computes the same nested hash on its own when it checks a login.
TEST(ObsAuth, KnownAnswers) {
  // The published obs-websocket 5 example: password "supersecret".
  EXPECT_EQ(obs_auth("supersecret", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                     "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "sQBlPUYd9mki/3XVFBp4Pt08FCMWdMVIqnFWdEitUME=");
  // An empty password is hashed like any other, so the result then depends on salt and challenge
  // alone.
  EXPECT_EQ(obs_auth("", "salt", "chal"), "2yS/+47+7EZxHuYOKeT/ZwzP1O7XHjLLDHyCorVvyrc=");
}

TEST(ObsError, DisplayTexts) {
  EXPECT_EQ(obs_error_display(obs_closed()), "OBS is not open");
  EXPECT_EQ(obs_error_display(obs_bad_password()), "OBS refused the password");
  EXPECT_EQ(obs_error_display(obs_refused(601, "exists")), "OBS said no (601): exists");
  // An empty comment leaves the colon and the space after it in place.
  EXPECT_EQ(obs_error_display(obs_refused(-3, "")), "OBS said no (-3): ");
  EXPECT_EQ(obs_error_display(obs_error_text("bad")), "bad");
}

// An op matches only as a JSON integer: 0.0 and "0" are not 0, while -0 parses to the integer 0.
// The version is the first of obsStudioVersion and obsWebSocketVersion that is a string, so a
// numeric 30 falls through to "5.3".
TEST(ObsMessages, OpAndVersionRules) {
  struct Case {
    std::string message;
    bool hello;
    std::string version;
  };
  const std::vector<Case> cases = {
      {R"({"op":0,"d":{"obsStudioVersion":"30.0","obsWebSocketVersion":"5.3"}})", true, "30.0"},
      {R"({"op":0,"d":{"obsStudioVersion":30,"obsWebSocketVersion":"5.3"}})", true, "5.3"},
      {R"({"op":0,"d":{}})", true, ""},
      {R"({"op":0})", true, ""},
      {R"({"op":0.0,"d":{}})", false, ""},
      {R"({"op":"0","d":{}})", false, ""},
      {R"({"d":{}})", false, ""},
      {R"([0])", false, ""},
      {R"({"op":-0})", true, ""},
  };
  for (const auto& c : cases) {
    const json m = json::parse(c.message);
    // Both helpers also run on messages of the wrong shape, such as the array [0], and must answer
    // without throwing.
    EXPECT_EQ(is_op(m, 0), c.hello) << c.message;
    EXPECT_EQ(hello_version(m), c.version) << c.message;
  }
}

// A challenge without a salt, a salt that is a number, or an authentication value that is no
// object all count as no authentication. The Identify then goes out without that key instead of
// failing.
TEST(ObsMessages, IdentifyHasAuthenticationOnlyWithChallengeAndSalt) {
  const json with = json::parse(R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s"}}})");
  EXPECT_EQ(identify_data(with, "pw"), (json{{"authentication", obs_auth("pw", "s", "c")},
                                             {"eventSubscriptions", 0},
                                             {"rpcVersion", 1}}));
  for (const char* hello :
       {R"({"op":0,"d":{}})", R"({"op":0,"d":{"authentication":{"challenge":"c"}}})",
        R"({"op":0,"d":{"authentication":{"challenge":"c","salt":5}}})",
        R"({"op":0,"d":{"authentication":"x"}})"}) {
    EXPECT_EQ(identify_data(json::parse(hello), "pw"),
              (json{{"eventSubscriptions", 0}, {"rpcVersion", 1}}))
        << hello;
  }
}

// Success needs the boolean true in result; "true", 1 or a missing status are refusals. The code
// is taken only from an integer that fits std::int64_t, so "600", 6.5 and 18446744073709551615 all
// become 0, while -5 is kept.
TEST(ObsMessages, ReplyResults) {
  struct Case {
    std::string reply;
    std::optional<json> data;  // nullopt: refused with code and comment below
    std::int64_t code = 0;
    std::string comment;
  };
  // In the second case json(nullptr) fills the optional with a JSON null, meaning success without
  // responseData. That differs from std::nullopt, which marks a refusal.
  const std::vector<Case> cases = {
      {R"({"op":7,"d":{"requestStatus":{"result":true,"code":100},"responseData":{"a":1}}})",
       json{{"a", 1}}, 0, ""},
      {R"({"op":7,"d":{"requestStatus":{"result":true}}})", json(nullptr), 0, ""},
      {R"({"op":7,"d":{"requestStatus":{"result":false,"code":600,"comment":"none"}}})",
       std::nullopt, 600, "none"},
      {R"({"op":7,"d":{"requestStatus":{"code":600}}})", std::nullopt, 600, ""},
      {R"({"op":7,"d":{"requestStatus":{"result":"true","code":"600","comment":7}}})", std::nullopt,
       0, ""},
      {R"({"op":7,"d":{"requestStatus":{"result":1,"code":6.5}}})", std::nullopt, 0, ""},
      {R"({"op":7,"d":{"requestStatus":{"result":false,"code":-5}}})", std::nullopt, -5, ""},
      {R"({"op":7,"d":{"requestStatus":{"result":false,"code":18446744073709551615}}})",
       std::nullopt, 0, ""},
      {R"({"op":7,"d":{}})", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = reply_result(json::parse(c.reply));
    if (c.data) {
      ASSERT_TRUE(r.ok()) << c.reply;
      EXPECT_EQ(r.value(), *c.data) << c.reply;
    } else {
      ASSERT_FALSE(r.ok()) << c.reply;
      ASSERT_NE(r.error().refused(), nullptr) << c.reply;
      EXPECT_EQ(r.error().refused()->code, c.code) << c.reply;
      EXPECT_EQ(r.error().refused()->comment, c.comment) << c.reply;
    }
  }
  // A reply needs both op 7 and the id as text. The number 2 does not match "2", and an event with
  // op 5 is not a reply even if it carries the id.
  EXPECT_TRUE(is_reply_to(json::parse(R"({"op":7,"d":{"requestId":"2"}})"), "2"));
  EXPECT_FALSE(is_reply_to(json::parse(R"({"op":7,"d":{"requestId":2}})"), "2"));
  EXPECT_FALSE(is_reply_to(json::parse(R"({"op":5,"d":{"requestId":"2"}})"), "2"));
}

// What OBS sent is quoted in the log and on the page, so the texts made from it are clipped.
TEST(ObsMessages, QuotedTextsAreBounded) {
  // With the quote never closed, the parser reads the whole megabyte as one token, and
  // nlohmann/json quotes the last token in its error message.
  const std::string unterminated = "{\"op\":7,\"d\":\"" + std::string(1 << 20, 'x');
  const json refusal = {
      {"op", 7},
      {"d",
       {{"requestStatus",
         {{"result", false}, {"code", 600}, {"comment", std::string(10000, 'c')}}}}}};
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a megabyte string never closed", other_text(parse_obs_message(unterminated).error())},
      {"a megabyte of garbage", other_text(parse_obs_message(std::string(1 << 20, '@')).error())},
      {"a long refusal", obs_error_display(reply_result(json(refusal)).error())},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.text.empty()) << c.name;
    // Twice the limit leaves room for the words around the quoted part, such as "OBS said no
    // (600): ".
    EXPECT_LT(c.text.size(), 2 * kQuoteLimit) << c.name << ": " << c.text.size() << " bytes";
  }
  const auto refused = reply_result(json(refusal));
  ASSERT_NE(refused.error().refused(), nullptr);
  // The cut keeps exactly kQuoteLimit bytes and adds an ellipsis, which is three bytes in UTF-8.
  EXPECT_EQ(refused.error().refused()->comment, std::string(kQuoteLimit, 'c') + "\xE2\x80\xA6");
}

TEST(ObsMessages, NestingIsBounded) {
  // Wraps a 1 in the given number of levels: deep(2, "[", "]") gives "[[1]]".
  const auto deep = [](int levels, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += "1";
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The bound is 64 levels, and objects and arrays count together: 33 rounds of an object holding
  // an array make 66. Brackets inside a string do not count. Input that is both too deep and never
  // closed must report the depth, not the syntax error.
  const std::vector<Case> cases = {
      {"arrays at the bound", deep(64, "[", "]"), true},
      {"arrays one past it", deep(65, "[", "]"), false},
      {"objects one past it", deep(65, R"({"a":)", "}"), false},
      {"objects and arrays mixed", deep(33, R"({"a":[)", "]}"), false},
      {"brackets in a text do not nest", "[\"" + std::string(100000, '[') + "\"]", true},
      {"a million levels", deep(1'000'000, "[", "]"), false},
      {"a million levels never closed", std::string(1'000'000, '['), false},
      {"a largest frame of brackets", std::string(16 << 20, '['), false},
  };
  for (const auto& c : cases) {
    const auto got = parse_obs_message(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(other_text(got.error()), kTooDeepText) << c.name;
    }
  }
  // An ordinary syntax error keeps its own text, so the depth message stays specific to nesting.
  const auto broken = parse_obs_message("{\"op\":");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(other_text(broken.error()), kTooDeepText);
  EXPECT_FALSE(other_text(broken.error()).empty());
}

// The fake sends no challenge when it has no password, so the one given here must not show up in
// the Identify. The connection's own GetVersion uses id 1, which is why next_id is already 2.
TEST(ObsConnect, WithoutAuthentication) {
  FakeObs obs;
  auto client = obs_connect(obs.port(), "ignored");
  ASSERT_TRUE(client.ok()) << obs_error_display(client.error());
  EXPECT_EQ(client->version, "30.1.2");
  EXPECT_EQ(client->next_id, 2u);
  ASSERT_EQ(obs.identifies().size(), 1u);
  EXPECT_EQ(obs.identifies()[0], (json{{"eventSubscriptions", 0}, {"rpcVersion", 1}}));
  // What went over the wire: compact, keys in byte order, the first request numbered "1".
  const auto texts = obs.received_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"d":{"eventSubscriptions":0,"rpcVersion":1},"op":1})");
  EXPECT_EQ(texts[1],
            R"({"d":{"requestData":{},"requestId":"1","requestType":"GetVersion"},"op":6})");
  auto reply = obs_request(*client, "GetSceneList", json::object());
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE((*reply)["scenes"].is_array());
  EXPECT_NE(obs.received_texts().back().find(R"("requestId":"2")"), std::string::npos);
}

// An empty server password is still a set password, so the fake sends a challenge in all four
// cases and the client must answer it, even with an empty password of its own. A mismatch comes
// back as close code 4009.
TEST(ObsConnect, Authentication) {
  struct Case {
    std::string server_password, client_password;
    bool accepted;
  };
  const std::vector<Case> cases = {{"hunter2", "hunter2", true},
                                   {"hunter2", "wrong", false},
                                   {"hunter2", "", false},
                                   {"", "", true}};
  for (const auto& c : cases) {
    FakeObsOptions o;
    o.password = c.server_password;
    FakeObs obs(o);
    auto client = obs_connect(obs.port(), c.client_password, kQuick);
    // The fake stores the Identify before it checks the password or replies, so it can be read
    // once obs_connect has returned, even after a refusal.
    ASSERT_EQ(obs.identifies().size(), 1u);
    EXPECT_TRUE(obs.identifies()[0].contains("authentication")) << c.client_password;
    if (c.accepted) {
      EXPECT_TRUE(client.ok()) << c.client_password;
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_TRUE(client.error().is_bad_password()) << obs_error_display(client.error());
    }
  }
}

// Binding port 0 lets the system pick a free port, and closing the acceptor leaves nobody
// listening on it. The refused connection has to count as OBS not being open, not as some other
// error.
TEST(ObsConnect, NothingListeningIsClosed) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  auto client = obs_connect(port, "");
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().is_closed());
}

TEST(ObsConnect, MisbehavingServers) {
  struct Case {
    std::string name;
    FakeObsOptions options;
    std::string want;  // the Other text; "" when any text does
  };
  std::vector<Case> cases;
  FakeObsOptions o;
  // Setting o back to {} between cases matters: a leftover option would make the next case fail
  // for the wrong reason.
  o.hello_op = 0.0;
  cases.push_back({"op as float", o, "OBS did not say hello"});
  o.hello_op = "0";
  cases.push_back({"op as text", o, "OBS did not say hello"});
  o = {};
  o.hello_op = 5;
  cases.push_back({"not a Hello", o, "OBS did not say hello"});
  o = {};
  o.identified_op = 3;
  cases.push_back({"not Identified", o, "OBS did not accept the connection"});
  o = {};
  o.send_hello = false;
  cases.push_back({"no Hello", o, ""});
  o = {};
  // The TCP connection is accepted but the WebSocket upgrade is never answered, so only the
  // client's own time limit can end the call.
  o.answer_handshake = false;
  cases.push_back({"no handshake", o, ""});
  for (const auto& c : cases) {
    FakeObs obs(c.options);
    const auto start = std::chrono::steady_clock::now();
    auto client = obs_connect(obs.port(), "", kQuick);
    ASSERT_FALSE(client.ok()) << c.name;
    ASSERT_NE(client.error().other(), nullptr)
        << c.name << ": " << obs_error_display(client.error());
    if (!c.want.empty()) {
      EXPECT_EQ(other_text(client.error()), c.want) << c.name;
    }
    // The three limits in kQuick add up to 3.4 seconds, so five seconds shows that they were used
    // and still allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
}

// Uses the default limits. The handshake succeeds and the wait is for the Hello. The lower bound
// sits 100 ms under five seconds to allow for timer slack; the upper one is wide for loaded
// machines.
TEST(ObsConnect, SilentServerTimesOutAfterFiveSeconds) {
  FakeObsOptions o;
  o.send_hello = false;
  FakeObs obs(o);
  const auto start = std::chrono::steady_clock::now();
  auto client = obs_connect(obs.port(), "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().other(), nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(15));
}

// The connection's GetVersion only refines the version. When it is refused or the connection
// closes on it, the version from the Hello stands and obs_connect still succeeds. When both
// sources hold numbers instead of strings, the version is empty.
TEST(ObsConnect, GetVersionFailureIsIgnored) {
  FakeObsOptions refused;
  refused.refuse["GetVersion"] = {{"result", false}, {"code", 500}};
  FakeObsOptions cut;
  cut.close_on["GetVersion"] = 1001;
  FakeObsOptions no_texts;
  no_texts.hello_d = {{"obsStudioVersion", 30}};
  no_texts.get_version_obs = 31;
  for (const auto& [options, version] : std::vector<std::pair<FakeObsOptions, std::string>>{
           {refused, "30.1.2"}, {cut, "30.1.2"}, {no_texts, ""}}) {
    FakeObs obs(options);
    auto client = obs_connect(obs.port(), "", kQuick);
    ASSERT_TRUE(client.ok()) << obs_error_display(client.error());
    EXPECT_EQ(client->version, version);
  }
  // When both sources give a string, the one from GetVersion wins over the one from the Hello.
  FakeObsOptions studio_only;
  studio_only.get_version_obs = "31.0.0";
  FakeObs obs(studio_only);
  auto client = obs_connect(obs.port(), "", kQuick);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->version, "31.0.0");
}

// The client expects JSON text, so a binary frame ahead of the Hello has to be passed over rather
// than taken as a bad Hello.
TEST(ObsConnect, BinaryFrameBeforeHelloIsSkipped) {
  FakeObsOptions o;
  o.binary_first = true;
  FakeObs obs(o);
  auto client = obs_connect(obs.port(), "", kQuick);
  ASSERT_TRUE(client.ok()) << obs_error_display(client.error());
}

// With noise on, each reply is preceded by an event, a ping, a binary frame and three false
// replies that carry a refusal with code 999. Accepting one of them would show up as a failed
// request.
TEST(ObsRequest, SkipsEverythingButItsReply) {
  FakeObsOptions o;
  o.noise = true;
  FakeObs obs(o);
  auto client = obs_connect(obs.port(), "", kQuick);
  ASSERT_TRUE(client.ok()) << obs_error_display(client.error());
  EXPECT_EQ(client->version, "30.1.2");
  for (int i = 0; i < 3; ++i) {
    auto reply = obs_request(*client, "GetVideoSettings", json::object());
    ASSERT_TRUE(reply.ok()) << obs_error_display(reply.error());
    EXPECT_EQ((*reply)["baseWidth"], 1920);
  }
  // GetVersion took id 1 and the three requests took 2 to 4; skipped messages use up no ids.
  EXPECT_EQ(client->next_id, 5u);
}

// A refusal is an answer, not a failure of the connection, so the same client must be able to send
// its next request.
TEST(ObsRequest, RefusalKeepsTheConnection) {
  FakeObs obs;
  auto client = obs_connect(obs.port(), "", kQuick);
  ASSERT_TRUE(client.ok());
  auto reply = obs_request(*client, "GetInputSettings", {{"inputName", "missing"}});
  ASSERT_FALSE(reply.ok());
  ASSERT_NE(reply.error().refused(), nullptr);
  EXPECT_EQ(reply.error().refused()->code, 600);
  EXPECT_TRUE(obs_request(*client, "GetVersion", json::object()).ok());
}

// Code 4009 means a bad password even when it arrives long after the login; the other codes mean
// that OBS is closed.
TEST(ObsRequest, CloseFramesAndDrops) {
  struct Case {
    std::uint16_t code;
    bool bad_password;
  };
  for (const auto& c :
       std::vector<Case>{{1000, false}, {1001, false}, {4009, true}, {4011, false}}) {
    FakeObsOptions o;
    o.close_on["GetSceneList"] = c.code;
    FakeObs obs(o);
    auto client = obs_connect(obs.port(), "", kQuick);
    ASSERT_TRUE(client.ok());
    auto reply = obs_request(*client, "GetSceneList", json::object());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().is_bad_password(), c.bad_password) << c.code;
    EXPECT_EQ(reply.error().is_closed(), !c.bad_password) << c.code;
  }
  FakeObs obs;
  auto client = obs_connect(obs.port(), "", kQuick);
  ASSERT_TRUE(client.ok());
  obs.drop();
  // The drop lands within the server's next slice; the next request finds the connection gone.
  ObsResult<json> reply = json();
  // The reply starts out as a success so that the loop runs at least once. Requests may still be
  // answered until the server sees the drop, hence the repeated tries.
  for (int i = 0; i < 100 && reply.ok(); ++i)
    reply = obs_request(*client, "GetVersion", json::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().is_closed()) << obs_error_display(reply.error());
}

// The connection stays open here, so the error has to be a time-out of the Other kind and not a
// closed connection.
TEST(ObsRequest, SilenceIsATimeOut) {
  FakeObsOptions o;
  o.silent_on = "GetSceneList";
  FakeObs obs(o);
  auto client = obs_connect(obs.port(), "", kQuick);
  ASSERT_TRUE(client.ok());
  auto reply = obs_request(*client, "GetSceneList", json::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().other(), nullptr) << obs_error_display(reply.error());
}

// A million levels is 2 MB, well inside a WebSocket message: the call fails, the process lives.
// (Default time-outs: reading and refusing 2 MB takes a while in the sanitizer builds.)
TEST(ObsRequest, DeeplyNestedMessagesFail) {
  FakeObsOptions reply;
  reply.nested_replies = {"GetVersion", "GetSceneList"};
  {
    FakeObs obs(reply);
    auto client = obs_connect(obs.port(), "");
    ASSERT_TRUE(client.ok()) << obs_error_display(client.error());
    EXPECT_EQ(client->version, "30.1.2");  // connect's own GetVersion failed, as it may
    const auto got = obs_request(*client, "GetSceneList", json::object());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(other_text(got.error()), kTooDeepText);
  }
  // Unlike GetVersion, the Hello cannot be done without, so nesting there makes the whole
  // connection fail.
  FakeObsOptions hello;
  hello.nested_hello = true;
  FakeObs obs(hello);
  const auto client = obs_connect(obs.port(), "");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(other_text(client.error()), kTooDeepText);
}

}  // namespace
}  // namespace quenlix::obs
