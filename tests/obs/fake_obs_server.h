#pragma once
// A stand-in for OBS Studio's WebSocket server (obs-websocket 5, RPC version 1) on an ephemeral
// loopback port: Hello with or without the challenge-and-salt authentication (a wrong answer
// closes with 4009), Identified, a small model of scenes, inputs, their settings and scene
// items answering with obs-websocket's status codes, switches to misbehave, and a record of
// what the client sent. One connection at a time, served on the server's own thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlix::testing {

struct FakeObsOptions {
  std::optional<std::string> password;  // authentication when set
  nlohmann::json hello_d = {{"obsStudioVersion", "30.1.2"}, {"obsWebSocketVersion", "5.4.2"}};
  nlohmann::json hello_op = 0;                // the Hello's "op" as sent
  nlohmann::json get_version_obs = "30.1.2";  // "obsVersion" of GetVersion; null leaves it out
  bool answer_handshake = true;               // false: accept TCP and say nothing
  bool send_hello = true;                     // false: WebSocket handshake, then silence
  bool binary_first = false;                  // a binary frame before the Hello
  nlohmann::json identified_op = 2;
  bool noise = false;                // events, pings, stray replies before every reply
  nlohmann::json base_width = 1920;  // null leaves the key out
  nlohmann::json base_height = 1080;
  // Request type -> the "requestStatus" sent instead of doing the request.
  std::map<std::string, nlohmann::json> refuse;
  // Request type -> close code the server closes with instead of answering.
  std::map<std::string, std::uint16_t> close_on;
  std::optional<std::string> silent_on;  // stop answering at this request type
  // Messages that carry an array nested `nested_depth` deep, written as text (the server's
  // own JSON values could not hold it): the Hello's "d"."nested" when nested_hello, and the
  // successful reply's "responseData" for each request type in nested_replies.
  std::size_t nested_depth = 1'000'000;
  bool nested_hello = false;
  std::set<std::string> nested_replies;
};

// "[[…]]" nested `depth` deep.
std::string nested_array(std::size_t depth);

struct FakeObsRequest {
  std::string type;
  nlohmann::json data;
};

struct FakeScene {
  std::string name;
  std::vector<std::string> items;  // source names
};

struct FakeInput {
  std::string kind;
  nlohmann::json settings = nlohmann::json::object();
};

struct FakeObsModel {
  std::vector<FakeScene> scenes;
  std::map<std::string, FakeInput> inputs;
  FakeScene* scene(const std::string& name);
};

class FakeObs {
 public:
  explicit FakeObs(FakeObsOptions options = {});
  ~FakeObs();
  FakeObs(const FakeObs&) = delete;
  FakeObs& operator=(const FakeObs&) = delete;

  std::uint16_t port() const { return port_; }

  void set_options(const FakeObsOptions& options);
  FakeObsModel model() const;
  void set_model(FakeObsModel model);

  std::vector<FakeObsRequest> requests() const;
  std::vector<std::string> request_types() const;
  std::vector<std::string> received_texts() const;  // every text frame as it arrived
  std::vector<nlohmann::json> identifies() const;   // the "d" of each Identify
  int connections() const;
  void clear_records();

  // Ends the current connection without a close frame, as a crashing OBS would.
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quenlix::testing
