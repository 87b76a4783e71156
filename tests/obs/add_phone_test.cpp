/*
 * Runs obs_add_phone against an in-process FakeObs and pins both the exact order of requests it
 * sends and the state it leaves behind. The Roads test is a table: each case gives a starting
 * model, server options, the expected outcome, the request list and the settings afterwards, and
 * one loop at the end plays every case on a fresh server. The remaining tests check name
 * collection, the literal JSON on the wire and a connection lost halfway.
 */
#include "obs/add_phone.h"

#include <gtest/gtest.h>

#include "obs/fake_obs_server.h"

namespace quenlix::obs {
namespace {

using nlohmann::json;
using testing::FakeObs;
using testing::FakeObsModel;
using testing::FakeObsOptions;
using Types = std::vector<std::string>;

const std::string kUrl = "http://127.0.0.1:8565/";
// The css key is not among the settings a new source gets, so comparing the whole object after an
// update shows that foreign keys survive.
const json kInPlace = {
    {"url", kUrl}, {"width", 1920}, {"height", 1080}, {"reroute_audio", true}, {"css", "x"}};

// The phone scene must stay at index 1, because cases below delete it with scenes.begin() + 1.
FakeObsModel phone_one_in_place() {
  FakeObsModel m;
  m.scenes = {{"Scene", {}}, {"Quenlix Phone 1", {"Quenlix Camera 1"}}};
  m.inputs["Quenlix Camera 1"] = {"browser_source", kInPlace};
  return m;
}

// Elements without a string under the key are passed over and the order is kept; a value that is
// not an array yields an empty list.
TEST(CollectNames, SkipsWhatIsNotANamedObject) {
  const json a = json::parse(R"([{"n":"a"},{"n":1},"b",{"m":"c"},{"n":"d"},null])");
  EXPECT_EQ(collect_names(a, "n"), (Types{"a", "d"}));
  EXPECT_TRUE(collect_names(json::object(), "n").empty());
}

TEST(AddPhone, Roads) {
  struct Case {
    std::string name;
    FakeObsModel model;
    FakeObsOptions options;
    std::optional<AddOutcome> want;  // nullopt: refused
    // Compared in full and in order, so one extra, missing or swapped request fails the case.
    Types requests;
    json settings_after;  // the source's settings afterwards (null: not checked)
  };
  std::vector<Case> cases;
  const json fresh_settings = {
      {"url", kUrl}, {"width", 1920}, {"height", 1080}, {"reroute_audio", true}};
  // No GetSceneItemId or CreateSceneItem follows here, since CreateInput itself puts the new
  // source into the scene.
  cases.push_back(
      {"fresh OBS",
       {},
       {},
       AddOutcome::Added,
       {"GetVideoSettings", "GetSceneList", "CreateScene", "GetInputList", "CreateInput"},
       fresh_settings});
  cases.push_back(
      {"everything in place",
       phone_one_in_place(),
       {},
       AddOutcome::Unchanged,
       {"GetVideoSettings", "GetSceneList", "GetInputList", "GetInputSettings", "GetSceneItemId"},
       kInPlace});
  {
    FakeObsOptions o;
    o.base_width = 1280;
    o.base_height = 720;
    json after = kInPlace;
    after["width"] = 1280;
    after["height"] = 720;
    cases.push_back({"canvas changed",
                     phone_one_in_place(),
                     o,
                     AddOutcome::Updated,
                     {"GetVideoSettings", "GetSceneList", "GetInputList", "GetInputSettings",
                      "SetInputSettings", "GetSceneItemId"},
                     after});
  }
  {
    // 1280.0 is a float and a null height is left out of the fake's reply. Neither may count as a
    // new canvas size, so the source in place at 1920 by 1080 stays Unchanged.
    FakeObsOptions o;
    o.base_width = 1280.0;
    o.base_height = nullptr;
    FakeObsModel m = phone_one_in_place();
    cases.push_back(
        {"width not an integer, height missing",
         m,
         o,
         AddOutcome::Unchanged,
         {"GetVideoSettings", "GetSceneList", "GetInputList", "GetInputSettings", "GetSceneItemId"},
         kInPlace});
  }
  {
    // The input still exists, so GetSceneItemId is refused with 600 and the source is put back
    // with CreateSceneItem rather than created anew.
    FakeObsModel m = phone_one_in_place();
    m.scene("Quenlix Phone 1")->items.clear();
    cases.push_back({"source taken out of its scene",
                     m,
                     {},
                     AddOutcome::Updated,
                     {"GetVideoSettings", "GetSceneList", "GetInputList", "GetInputSettings",
                      "GetSceneItemId", "CreateSceneItem"},
                     kInPlace});
  }
  {
    FakeObsModel m = phone_one_in_place();
    // The settings still match, so SetInputSettings is not sent; making the scene and placing the
    // source in it is what turns the outcome into Updated.
    m.scenes.erase(m.scenes.begin() + 1);
    cases.push_back({"scene deleted, source kept",
                     m,
                     {},
                     AddOutcome::Updated,
                     {"GetVideoSettings", "GetSceneList", "CreateScene", "GetInputList",
                      "GetInputSettings", "GetSceneItemId", "CreateSceneItem"},
                     kInPlace});
  }
  for (const char* key : {"reroute_audio", "url"}) {
    FakeObsModel m = phone_one_in_place();
    m.inputs["Quenlix Camera 1"].settings.erase(key);
    json after = kInPlace;
    cases.push_back({std::string("current ") + key + " missing",
                     m,
                     {},
                     AddOutcome::Updated,
                     {"GetVideoSettings", "GetSceneList", "GetInputList", "GetInputSettings",
                      "SetInputSettings", "GetSceneItemId"},
                     after});
  }
  // Equal in value but a number with a fraction part: not the integer OBS is to hold.
  for (const auto& [key, value] : {std::pair{"width", 1920.0}, std::pair{"height", 1080.0}}) {
    FakeObsModel m = phone_one_in_place();
    m.inputs["Quenlix Camera 1"].settings[key] = value;
    // nlohmann/json treats 1920 and 1920.0 as equal, so the settings comparison cannot tell them
    // apart. The SetInputSettings entry in the request list is the real check.
    cases.push_back({std::string("only the ") + key + " as a float",
                     m,
                     {},
                     AddOutcome::Updated,
                     {"GetVideoSettings", "GetSceneList", "GetInputList", "GetInputSettings",
                      "SetInputSettings", "GetSceneItemId"},
                     kInPlace});
  }
  {
    // Combines three repairs in one call: five reads plus CreateScene, SetInputSettings and
    // CreateSceneItem make the eight requests.
    FakeObsModel m = phone_one_in_place();
    m.inputs["Quenlix Camera 1"].settings["width"] = 1920.0;
    m.inputs["Quenlix Camera 1"].settings["reroute_audio"] = false;
    m.scenes.erase(m.scenes.begin() + 1);
    cases.push_back({"width as float, audio off, scene gone: eight requests",
                     m,
                     {},
                     AddOutcome::Updated,
                     {"GetVideoSettings", "GetSceneList", "CreateScene", "GetInputList",
                      "GetInputSettings", "SetInputSettings", "GetSceneItemId", "CreateSceneItem"},
                     kInPlace});
  }
  {
    FakeObsOptions o;
    // The fake answers 600 when a source is not in the scene. Any other code, here 602, has to end
    // the call without a CreateSceneItem.
    o.refuse["GetSceneItemId"] = {{"result", false}, {"code", 602}, {"comment", "odd"}};
    cases.push_back(
        {"scene item refused otherwise",
         phone_one_in_place(),
         o,
         std::nullopt,
         {"GetVideoSettings", "GetSceneList", "GetInputList", "GetInputSettings", "GetSceneItemId"},
         kInPlace});
  }
  {
    FakeObsOptions o;
    // The refusal comes after CreateScene, so the scene exists but no source does; the null
    // settings skip the source checks.
    o.refuse["CreateInput"] = {{"result", false}, {"code", 605}};
    cases.push_back(
        {"input kind unknown",
         {},
         o,
         std::nullopt,
         {"GetVideoSettings", "GetSceneList", "CreateScene", "GetInputList", "CreateInput"},
         nullptr});
  }

  for (const auto& c : cases) {
    FakeObs obs(c.options);
    obs.set_model(c.model);
    auto client = obs_connect(obs.port(), "");
    ASSERT_TRUE(client.ok()) << c.name;
    // Drops the GetVersion request that obs_connect sends, which would otherwise head every
    // request list.
    obs.clear_records();
    const auto got = obs_add_phone(*client, 1, kUrl);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << obs_error_display(got.error());
      EXPECT_EQ(got.value(), *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().refused(), nullptr) << c.name;
    }
    EXPECT_EQ(obs.request_types(), c.requests) << c.name;
    FakeObsModel after = obs.model();
    if (!c.settings_after.is_null()) {
      // The model is a copy, so operator[] cannot change the server; a missing source would appear
      // as an empty one and fail the comparison.
      EXPECT_EQ(after.inputs["Quenlix Camera 1"].settings, c.settings_after) << c.name;
      if (c.want) {
        EXPECT_EQ(after.scene("Quenlix Phone 1")->items, (Types{"Quenlix Camera 1"})) << c.name;
      }
    }
    EXPECT_NE(after.scene("Quenlix Phone 1"), nullptr) << c.name;  // a made scene stays
  }
}

TEST(AddPhone, RequestDataOnTheWire) {
  FakeObs obs;
  auto client = obs_connect(obs.port(), "");
  ASSERT_TRUE(client.ok());
  obs.clear_records();
  ASSERT_TRUE(obs_add_phone(*client, 3, kUrl).ok());
  // Ids run on from the connection, where GetVersion took "1". The five texts therefore carry "2"
  // to "6", and texts[2] has id "4".
  const auto texts = obs.received_texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(
      texts[2],
      R"({"d":{"requestData":{"sceneName":"Quenlix Phone 3"},"requestId":"4","requestType":"CreateScene"},"op":6})");
  EXPECT_EQ(
      texts[4],
      R"({"d":{"requestData":{"inputKind":"browser_source","inputName":"Quenlix Camera 3","inputSettings":)"
      R"({"height":1080,"reroute_audio":true,"url":"http://127.0.0.1:8565/","width":1920},)"
      R"("sceneItemEnabled":true,"sceneName":"Quenlix Phone 3"},"requestId":"6","requestType":"CreateInput"},"op":6})");
  EXPECT_STREQ(add_outcome_word(AddOutcome::Added), "added to OBS");
  EXPECT_STREQ(add_outcome_word(AddOutcome::Updated), "updated in OBS");
  EXPECT_STREQ(add_outcome_word(AddOutcome::Unchanged), "already in OBS");
}

// The scene is created before GetInputList closes the connection, and it stays: a failed call does
// not undo its earlier steps.
TEST(AddPhone, LostConnectionEndsTheCall) {
  FakeObsOptions o;
  o.close_on["GetInputList"] = 1001;
  FakeObs obs(o);
  auto client = obs_connect(obs.port(), "");
  ASSERT_TRUE(client.ok());
  const auto got = obs_add_phone(*client, 2, kUrl);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is_closed());
  EXPECT_NE(obs.model().scene("Quenlix Phone 2"), nullptr);
}

}  // namespace
}  // namespace quenlix::obs
