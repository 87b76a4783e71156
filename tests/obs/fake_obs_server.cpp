/*
 * Serves a small in-memory OBS over a real WebSocket on a loopback port, from a thread of its own
 * and for one client at a time. serve() accepts a connection and talk() takes it through
 * handshake, Hello, Identify and the request loop, where perform() reads or changes the model.
 * Options bend single steps of that path to produce refusals, silence, closes or noise. The test
 * thread shares options, model and records with the server under one mutex, while stop and drop
 * are atomic flags that wait() polls.
 */
#include "obs/fake_obs_server.h"

#include <chrono>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/digest.h"

namespace quenlix::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using nlohmann::json;
using tcp = net::ip::tcp;

// The pointer leads into scenes, so adding or erasing scenes can invalidate it. Null means that no
// scene has the name.
FakeScene* FakeObsModel::scene(const std::string& name) {
  for (auto& s : scenes)
    if (s.name == name) return &s;
  return nullptr;
}

// nested_array(2) is "[[]]". Building it as text costs two bytes a level, so a million levels come
// to 2 MB.
std::string nested_array(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

namespace {

// The message {"d": d with `key` holding the JSON text `inner`, "op": op}, as text.
std::string message_with(const json& op, const json& d, const std::string& key,
                         const std::string& inner) {
  // Splices text instead of building a JSON value. With d {"a":1}, key "k" and inner "[]" the
  // result is {"d":{"a":1,"k":[]},"op":0} for op 0. An empty d leaves just "{", one character, and
  // then no comma is added. d must be an object.
  std::string data = d.dump();
  data.pop_back();  // the closing brace
  if (data.size() > 1) data += ',';
  return R"({"d":)" + data + json(key).dump() + ":" + inner + R"(},"op":)" + op.dump() + "}";
}

json status(bool ok, int code = 100, const std::string& comment = "") {
  json s = {{"result", ok}, {"code", code}};
  if (!comment.empty()) s["comment"] = comment;
  return s;
}

// A missing field or one of another type reads as empty text, so the request goes on to the normal
// lookup and its refusal.
std::string text_of(const json& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

// One request against the model: the requestStatus and the responseData (null for none).
std::pair<json, json> perform(FakeObsModel& m, const FakeObsOptions& o, const std::string& type,
                              const json& data) {
  // The caller holds the mutex, since the model is read and changed here. A null second value
  // makes talk() leave responseData out of the reply.
  const json none = nullptr;
  if (type == "GetVersion") {
    json r = {{"obsWebSocketVersion", "5.4.2"}, {"rpcVersion", 1}};
    // A null option leaves the field out, which lets a test tell a missing value from one of the
    // wrong type.
    if (!o.get_version_obs.is_null()) r["obsVersion"] = o.get_version_obs;
    return {status(true), r};
  }
  if (type == "GetVideoSettings") {
    // The output size is sent beside the base size, so a client that reads the wrong pair can be
    // noticed.
    json r = {
        {"fpsNumerator", 30}, {"fpsDenominator", 1}, {"outputWidth", 1280}, {"outputHeight", 720}};
    if (!o.base_width.is_null()) r["baseWidth"] = o.base_width;
    if (!o.base_height.is_null()) r["baseHeight"] = o.base_height;
    return {status(true), r};
  }
  if (type == "GetSceneList") {
    json scenes = json::array();
    for (size_t i = 0; i < m.scenes.size(); ++i)
      scenes.push_back({{"sceneIndex", i}, {"sceneName", m.scenes[i].name}});
    scenes.push_back(42);  // not every element has to be a scene object
    return {status(true), {{"currentProgramSceneName", nullptr}, {"scenes", scenes}}};
  }
  if (type == "GetInputList") {
    json inputs = json::array();
    for (const auto& [name, input] : m.inputs)
      inputs.push_back({{"inputKind", input.kind}, {"inputName", name}});
    // An input whose name is a number; a client has to pass over it when it collects names.
    inputs.push_back({{"inputName", 7}});
    return {status(true), {{"inputs", inputs}}};
  }
  const std::string scene_name = text_of(data, "sceneName");
  if (type == "CreateScene") {
    if (m.scene(scene_name))
      return {status(false, 601, "A source already exists by that scene name."), none};
    m.scenes.push_back({scene_name, {}});
    return {status(true), none};
  }
  const std::string input_name = text_of(data, "inputName");
  const std::string source_name = text_of(data, "sourceName");
  if (type == "CreateInput") {
    // All checks come before the first change, so a refused CreateInput leaves the model as it
    // was.
    FakeScene* scene = m.scene(scene_name);
    if (!scene)
      return {status(false, 600, "No source was found by the name of `sceneName`."), none};
    if (m.inputs.count(input_name))
      return {status(false, 601, "A source already exists by that input name."), none};
    const std::string kind = text_of(data, "inputKind");
    if (kind != "browser_source" && kind != "color_source_v3")
      return {status(false, 605, "Your specified input kind is not supported by OBS."), none};
    m.inputs[input_name] = {kind, data.value("inputSettings", json::object())};
    scene->items.push_back(input_name);
    // An item's id is its position counted from 1, here the new size of the list. GetSceneItemId
    // returns i + 1 to match.
    return {status(true), {{"sceneItemId", scene->items.size()}}};
  }
  if (type == "GetInputSettings") {
    const auto it = m.inputs.find(input_name);
    if (it == m.inputs.end())
      return {status(false, 600, "No source was found by the name of `inputName`."), none};
    return {status(true), {{"inputKind", it->second.kind}, {"inputSettings", it->second.settings}}};
  }
  if (type == "SetInputSettings") {
    const auto it = m.inputs.find(input_name);
    if (it == m.inputs.end())
      return {status(false, 600, "No source was found by the name of `inputName`."), none};
    const json settings = data.value("inputSettings", json::object());
    // A missing overlay counts as true. Merging {"width":1280} into {"width":1920,"css":"x"} keeps
    // css, while overlay false would leave just the width.
    if (data.value("overlay", true))
      it->second.settings.update(settings);
    else
      it->second.settings = settings;
    return {status(true), none};
  }
  if (type == "GetSceneItemId") {
    FakeScene* scene = m.scene(scene_name);
    if (!scene)
      return {status(false, 600, "No source was found by the name of `sceneName`."), none};
    for (size_t i = 0; i < scene->items.size(); ++i)
      if (scene->items[i] == source_name) return {status(true), {{"sceneItemId", i + 1}}};
    return {status(false, 600,
                   "No scene items were found in the specified scene by that name or offset."),
            none};
  }
  if (type == "CreateSceneItem") {
    FakeScene* scene = m.scene(scene_name);
    if (!scene || !m.inputs.count(source_name))
      return {status(false, 600, "No source was found."), none};
    // The same source may be added to a scene twice. GetSceneItemId then reports the first
    // position.
    scene->items.push_back(source_name);
    return {status(true), {{"sceneItemId", scene->items.size()}}};
  }
  return {status(false, 204, "Your request type is not valid."), none};
}

}  // namespace

struct FakeObs::Impl {
  // The acceptor is built on this context, so io has to be declared first; members are destroyed
  // in reverse order.
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Set by the test thread without the mutex and read by the server thread between slices, hence
  // atomic.
  std::atomic<bool> stop{false};
  std::atomic<bool> drop{false};

  mutable std::mutex mutex;  // everything below
  FakeObsOptions options;
  FakeObsModel model;
  std::vector<FakeObsRequest> requests;
  std::vector<std::string> texts;
  std::vector<json> identifies;
  int connections = 0;

  // Runs one asynchronous operation to its end in short slices, so that stop() and drop()
  // are seen; either cancels the operation by closing the socket. False when cancelled.
  template <typename Socket, typename Start>
  beast::error_code wait(Socket& socket, Start start) {
    // The handler writes to these two locals through references, so the function must not return
    // before the handler has run. Closing the socket does not skip the handler but makes it run
    // with an error.
    bool done = false;
    beast::error_code result;
    // drop ends a client's connection but leaves the acceptor open, so the server can take the
    // next client; stop ends both.
    const auto cancelled = [&] { return stop || (!std::is_same_v<Socket, tcp::acceptor> && drop); };
    // If the flag is already set, the socket is closed before the start, and the operation then
    // fails at once instead of waiting for the peer.
    if (cancelled()) {
      beast::error_code ignored;
      socket.close(ignored);
    }
    // The extra parameters take in whatever else an operation reports, such as a byte count. The
    // returned code tests as true on any failure, so callers read a true result as the end of the
    // connection.
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // An io_context that has run out of work stays stopped. Without the restart, run_for would
    // return at once and the handler would never run.
    io.restart();
    while (!done) {
      io.run_for(std::chrono::milliseconds(20));
      if (!done && cancelled()) {
        beast::error_code ignored;
        socket.close(ignored);
      }
    }
    return result;
  }

  void serve() {
    while (!stop) {
      tcp::socket socket(io);
      drop = false;  // a drop asked for between connections has nothing to end
      const auto ec = wait(acceptor, [&](auto h) { acceptor.async_accept(socket, std::move(h)); });
      // An error from accept ends the server thread, and no later client is served.
      if (ec || stop) return;
      {
        // The lock is released before talk(), which takes the same non-recursive mutex itself.
        std::lock_guard lock(mutex);
        ++connections;
      }
      talk(std::move(socket));
    }
  }

  FakeObsOptions current_options() const {
    // Returns a copy, so that no lock is held while the server waits on the network.
    std::lock_guard lock(mutex);
    return options;
  }

  template <typename Ws>
  bool send(Ws& ws, const json& message) {
    return send_text(ws, message.dump());
  }

  template <typename Ws>
  bool send_text(Ws& ws, const std::string& text) {
    // Set before every text message, because the stream stays in binary mode after a binary frame
    // has been sent. The text is only referenced by the write, which is fine as wait() blocks
    // until it is done.
    ws.text(true);
    return !wait(beast::get_lowest_layer(ws),
                 [&](auto h) { ws.async_write(net::buffer(text), std::move(h)); });
  }

  template <typename Ws>
  std::optional<json> receive(Ws& ws) {
    for (;;) {
      beast::flat_buffer buffer;
      if (wait(beast::get_lowest_layer(ws), [&](auto h) { ws.async_read(buffer, std::move(h)); }))
        return std::nullopt;
      // Binary frames are dropped unrecorded. Text is recorded even when it is not valid JSON, but
      // then skipped: with exceptions off, parse returns a discarded value.
      if (!ws.got_text()) continue;
      const std::string text = beast::buffers_to_string(buffer.data());
      {
        std::lock_guard lock(mutex);
        texts.push_back(text);
      }
      json message = json::parse(text, nullptr, false);
      if (!message.is_discarded()) return message;
    }
  }

  template <typename Ws>
  void close_with(Ws& ws, std::uint16_t code) {
    wait(beast::get_lowest_layer(ws),
         [&](auto h) { ws.async_close(websocket::close_reason(code), std::move(h)); });
  }

  // Reads until the client goes away, answering nothing.
  template <typename Ws>
  void silence(Ws& ws) {
    // Reading goes on so that the client's leaving is noticed, and the texts that arrive are still
    // recorded.
    while (receive(ws)) {
    }
  }

  // ws owns the socket, so returning from any point of this function ends the connection.
  void talk(tcp::socket socket) {
    FakeObsOptions o = current_options();
    websocket::stream<tcp::socket> ws(std::move(socket));
    // Bytes of the upgrade request are read and thrown away until the client gives up or the
    // server is stopped.
    if (!o.answer_handshake) {
      char byte;
      while (!wait(ws.next_layer(), [&](auto h) {
        ws.next_layer().async_read_some(net::buffer(&byte, 1), std::move(h));
      })) {
      }
      return;
    }
    if (wait(ws.next_layer(), [&](auto h) { ws.async_accept(std::move(h)); })) return;
    if (!o.send_hello) return silence(ws);
    if (o.binary_first) {
      ws.binary(true);
      const std::string bytes = "\x01\x02";
      if (wait(ws.next_layer(), [&](auto h) { ws.async_write(net::buffer(bytes), std::move(h)); }))
        return;
    }
    json hello_d = o.hello_d;
    hello_d["rpcVersion"] = 1;
    std::string salt, challenge;
    // Tests whether a password is set, not whether it has characters, so an empty one also demands
    // authentication.
    if (o.password) {
      salt = base64_sha256("salt" + std::to_string(reinterpret_cast<std::uintptr_t>(&ws)));
      challenge = base64_sha256("challenge" + salt);
      hello_d["authentication"] = {{"challenge", challenge}, {"salt", salt}};
    }
    if (!(o.nested_hello
              ? send_text(ws, message_with(o.hello_op, hello_d, "nested",
                                           nested_array(o.nested_depth)))
              : send(ws, {{"op", o.hello_op}, {"d", hello_d}})))
      return;

    auto identify = receive(ws);
    if (!identify) return;
    const json d = identify->value("d", json::object());
    {
      std::lock_guard lock(mutex);
      // Stored before the password check, so a test can look at an Identify that is about to be
      // refused.
      identifies.push_back(d);
    }
    if (o.password) {
      // Hashes password plus salt, then that base64 text plus the challenge. A client that sent no
      // authentication compares as empty text and is closed with 4009.
      const std::string want = base64_sha256(base64_sha256(*o.password + salt) + challenge);
      if (d.value("authentication", std::string()) != want) return close_with(ws, 4009);
    }
    if (!send(ws, {{"op", o.identified_op}, {"d", {{"negotiatedRpcVersion", 1}}}})) return;

    for (;;) {
      auto message = receive(ws);
      if (!message) return;
      // Anything but a request is ignored without a reply; a message without an op reads as -1.
      if (message->value("op", -1) != 6) continue;
      const json rd = message->value("d", json::object());
      const std::string type = rd.value("requestType", "");
      // Kept as JSON so that the reply echoes the id in the type the client used.
      const json id = rd.value("requestId", json());
      const json data = rd.value("requestData", json::object());
      // Read again for each request, so set_options also works on an open connection. The options
      // for handshake and Hello were used up before this loop.
      o = current_options();
      json reply_status, reply_data;
      {
        std::lock_guard lock(mutex);
        // Recorded before the outcome is chosen, so requests that are refused, left unanswered or
        // cut off are listed too.
        requests.push_back({type, data});
        if (!o.close_on.count(type) && o.silent_on != type) {
          // A configured refusal takes the place of perform(), so the model does not change. The
          // same holds for a close or a silence.
          if (auto it = o.refuse.find(type); it != o.refuse.end()) {
            reply_status = it->second;
          } else {
            std::tie(reply_status, reply_data) = perform(model, o, type, data);
          }
        }
      }
      if (auto it = o.close_on.find(type); it != o.close_on.end())
        return close_with(ws, it->second);
      if (o.silent_on == type) return silence(ws);
      if (o.noise && !send_noise(ws, type, id)) return;
      json reply = {
          {"op", 7},
          {"d", {{"requestType", type}, {"requestId", id}, {"requestStatus", reply_status}}}};
      // Applies to successful requests; a refused one gets its normal reply. The nested array
      // replaces the real responseData.
      if (o.nested_replies.count(type) != 0 && reply_status.value("result", false)) {
        if (!send_text(ws, message_with(7, reply["d"], "responseData",
                                        nested_array(o.nested_depth))))
          return;
        continue;
      }
      if (!reply_data.is_null()) reply["d"]["responseData"] = reply_data;
      if (!send(ws, reply)) return;
    }
  }

  // What a client must skip: an event, a ping, a binary frame, a reply to another id, a reply
  // whose id is a number.
  template <typename Ws>
  bool send_noise(Ws& ws, const std::string& type, const json& id) {
    if (!send(ws, {{"op", 5},
                   {"d",
                    {{"eventType", "SceneListChanged"},
                     {"eventIntent", 4},
                     {"eventData", json::object()}}}}))
      return false;
    if (wait(ws.next_layer(), [&](auto h) { ws.async_ping({}, std::move(h)); })) return false;
    ws.binary(true);
    const std::string bytes = "\x00";
    if (wait(ws.next_layer(), [&](auto h) { ws.async_write(net::buffer(bytes), std::move(h)); }))
      return false;
    // All false replies carry this refusal, so a client that accepts one returns code 999 instead
    // of its data.
    const json wrong = {{"result", false}, {"code", 999}, {"comment", "not yours"}};
    if (!send(ws, {{"op", 7},
                   {"d",
                    {{"requestType", type},
                     {"requestId", "stale-" + id.dump()},
                     {"requestStatus", wrong}}}}))
      return false;
    const std::string text_id = id.is_string() ? id.get<std::string>() : "";
    // For id "4" the false reply carries the number 4. A text id must start with a number, since
    // std::stoll throws otherwise.
    json numeric = text_id.empty() ? json(0) : json(std::stoll(text_id));
    // The last false reply has the right id but 7.0 as its op, so a client that compares numbers
    // loosely would take it.
    return send(ws,
                {{"op", 7},
                 {"d",
                  {{"requestType", type}, {"requestId", numeric}, {"requestStatus", wrong}}}}) &&
           send(ws, {{"op", 7.0},
                     {"d", {{"requestType", type}, {"requestId", id}, {"requestStatus", wrong}}}});
  }
};

// Port 0 asks the system for a free port. The acceptor listens before the thread starts, so a
// client may connect as soon as the constructor returns and waits in the queue until serve()
// accepts it.
FakeObs::FakeObs(FakeObsOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] { impl_->serve(); });
}

// wait() sees the flag after at most about one 20 ms slice and closes its socket. The join has to
// come before impl_ is destroyed, since the thread works on it.
FakeObs::~FakeObs() {
  impl_->stop = true;
  impl_->thread.join();
}

void FakeObs::set_options(const FakeObsOptions& options) {
  std::lock_guard lock(impl_->mutex);
  impl_->options = options;
}

// A copy taken under the lock; changing it does not reach the server until it is handed to
// set_model().
FakeObsModel FakeObs::model() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model;
}

// Replaces the whole model, also during a connection; the next request works on the new one.
void FakeObs::set_model(FakeObsModel model) {
  std::lock_guard lock(impl_->mutex);
  impl_->model = std::move(model);
}

std::vector<FakeObsRequest> FakeObs::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> FakeObs::request_types() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> types;
  for (const auto& r : impl_->requests) types.push_back(r.type);
  return types;
}

// Holds the Identify as well as the requests, in the order of arrival.
std::vector<std::string> FakeObs::received_texts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->texts;
}

std::vector<json> FakeObs::identifies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->identifies;
}

// Counts accepted TCP connections, including those that never finish the handshake.
int FakeObs::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Leaves the model, the options and the connection count alone, so a test can connect first and
// then record just the requests it cares about.
void FakeObs::clear_records() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
  impl_->texts.clear();
  impl_->identifies.clear();
}

// Returns at once; the connection closes when the server thread next looks. The flag stays set
// until serve() clears it before the next accept.
void FakeObs::drop() {
  impl_->drop = true;
}

}  // namespace quenlix::testing
