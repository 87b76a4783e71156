/*
 * Speaks the obs-websocket protocol over one loopback connection, turning Beast's asynchronous
 * operations into blocking calls with deadlines. obs_connect opens the connection, answers OBS's
 * hello with an identify message and returns a client; obs_request then sends a numbered request
 * and reads messages until the reply with that number arrives. Incoming messages pass through
 * obs_recv, which tells a closed connection from other failures and gives text frames to
 * parse_obs_message. The functions that interpret parsed messages use no socket and treat a member
 * of the wrong type as absent. Calls on one client must not overlap, since they share its buffer,
 * I/O context and request counter.
 */
#include "obs/client.h"

#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/digest.h"
#include "base/text.h"
#include "obs/bounded_json.h"

namespace quenlix::obs {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using nlohmann::json;

// Asio's synchronous calls ignore socket time-outs, so every step is an asynchronous operation
// on the client's own I/O context, bounded by the stream's deadline, and run to its end.
struct ObsClient::Socket {
  explicit Socket(const ObsTimeouts& t) : timeouts(t) {}
  ObsTimeouts timeouts;
  // Declared before ws, which is built on it, so that it is also destroyed after it.
  net::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;

  template <typename Start>
  beast::error_code run(std::chrono::milliseconds limit, Start start) {
    // A value that holds only until the handler stores the real result. The handler may refer to
    // this local because io.run() returns after the operation has completed.
    beast::error_code result = net::error::would_block;
    // Applies to the operation started next; when the time runs out, that operation completes with
    // beast::error::timeout.
    beast::get_lowest_layer(ws).expires_after(limit);
    // The extra arguments differ by operation (a byte count for reads and writes, none for the
    // connect) and are ignored.
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // A context that has run out of work stays stopped. Without the restart, the second operation
    // on a client would return at once, still with would_block.
    io.restart();
    io.run();
    return result;
  }
};

ObsClient::ObsClient(std::unique_ptr<Socket> s) : socket(std::move(s)) {}
// These members are defaulted here because Socket is complete only in this file; unique_ptr needs
// the full type to delete it.
ObsClient::ObsClient(ObsClient&&) noexcept = default;
ObsClient& ObsClient::operator=(ObsClient&&) noexcept = default;
ObsClient::~ObsClient() = default;

ObsError obs_closed() {
  return ObsError{ObsError::Closed{}};
}
ObsError obs_bad_password() {
  return ObsError{ObsError::BadPassword{}};
}
ObsError obs_refused(std::int64_t code, std::string comment) {
  return ObsError{ObsError::Refused{code, std::move(comment)}};
}
ObsError obs_error_text(std::string text) {
  return ObsError{ObsError::Other{std::move(text)}};
}

std::string obs_error_display(const ObsError& error) {
  if (error.is_closed()) return "OBS is not open";
  if (error.is_bad_password()) return "OBS refused the password";
  if (const auto* r = error.refused())
    return "OBS said no (" + std::to_string(r->code) + "): " + r->comment;
  // The other three kinds have been ruled out, so other() is not null here.
  return error.other()->text;
}

namespace {

constexpr std::uint16_t kAuthFailedCloseCode = 4009;

// The pointer leads into object itself, so it holds only while object lives and is not changed.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A result that is not null can be read with get_ref as a string without a type error.
const json* text_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

// A time-out is not in this list: an OBS that connects but then stays silent is reported with the
// error's text, not as closed.
bool ended_connection(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted || ec == net::error::broken_pipe ||
         ec == net::error::not_connected || ec == net::error::bad_descriptor ||
         ec == beast::http::error::end_of_stream;
}

ObsError from_io(const beast::error_code& ec) {
  return obs_error_text(ec.message());
}

}  // namespace

ObsResult<json> parse_obs_message(std::string_view text) {
  json message;
  std::string error;
  switch (parse_bounded_json(text, message, &error)) {
    case JsonRead::Ok:
      return message;
    case JsonRead::TooDeep:
      return obs_error_text(kTooDeepText);
    case JsonRead::NotJson:
      break;
  }
  // The parser's text quotes the last token whole, which in a large frame can be megabytes.
  return obs_error_text(clip(error));
}

bool is_op(const json& message, std::int64_t op) {
  const json* value = member(message, "op");
  if (value == nullptr || !value->is_number_integer()) return false;
  // Compared as unsigned, because 18446744073709551615 cast to a signed number would be -1 and
  // could match a negative op. A fraction such as 7.0 has already been refused above.
  if (value->is_number_unsigned())
    return op >= 0 && value->get<std::uint64_t>() == static_cast<std::uint64_t>(op);
  return value->get<std::int64_t>() == op;
}

std::string hello_version(const json& hello) {
  // A named object lets data be a reference in both cases; a temporary in the conditional below
  // would force a copy of the message's data.
  static const json no_data = json::object();
  const json* d = member(hello, "d");
  const json& data = d != nullptr ? *d : no_data;
  if (const json* v = text_member(data, "obsStudioVersion")) return v->get<std::string>();
  if (const json* v = text_member(data, "obsWebSocketVersion")) return v->get<std::string>();
  return "";
}

json identify_data(const json& hello, std::string_view password) {
  // Zero subscriptions ask OBS to send no events, which leaves obs_request fewer messages to skip.
  json data = {{"rpcVersion", 1}, {"eventSubscriptions", 0}};
  const json* d = member(hello, "d");
  const json* auth = d != nullptr ? member(*d, "authentication") : nullptr;
  const json* challenge = auth != nullptr ? text_member(*auth, "challenge") : nullptr;
  const json* salt = auth != nullptr ? text_member(*auth, "salt") : nullptr;
  // Both texts must be there; otherwise no authentication is sent and the password goes unused.
  if (challenge != nullptr && salt != nullptr)
    data["authentication"] = obs_auth(password, salt->get_ref<const std::string&>(),
                                      challenge->get_ref<const std::string&>());
  return data;
}

bool is_reply_to(const json& message, std::string_view id) {
  if (!is_op(message, 7)) return false;
  const json* d = member(message, "d");
  const json* request_id = d != nullptr ? text_member(*d, "requestId") : nullptr;
  return request_id != nullptr && request_id->get_ref<const std::string&>() == id;
}

ObsResult<json> reply_result(json&& reply) {
  const json* d = member(reply, "d");
  static const json no_data = json::object();
  const json& data = d != nullptr ? *d : no_data;
  const json* status = member(data, "requestStatus");
  const json* result = status != nullptr ? member(*status, "result") : nullptr;
  // Only a true boolean is success. A reply without a status falls through and becomes a refusal
  // with code 0 and an empty comment.
  if (result != nullptr && result->is_boolean() && result->get<bool>()) {
    json& body = reply["d"];  // present: the status was found in it
    const auto response = body.find("responseData");
    return response != body.end() ? std::move(*response) : json(nullptr);
  }
  std::int64_t code = 0;
  if (const json* c = status != nullptr ? member(*status, "code") : nullptr) {
    if (c->is_number_unsigned()) {
      const auto u = c->get<std::uint64_t>();
      // A code too large for the signed type stays 0 instead of turning negative.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        code = static_cast<std::int64_t>(u);
    } else if (c->is_number_integer()) {
      code = c->get<std::int64_t>();
    }
  }
  std::string comment;
  if (const json* c = status != nullptr ? text_member(*status, "comment") : nullptr)
    comment = clip(c->get_ref<const std::string&>());
  return obs_refused(code, std::move(comment));
}

std::string obs_auth(std::string_view password, std::string_view salt, std::string_view challenge) {
  // The second round hashes the base64 text of the first digest, not its raw bytes. Salt and
  // challenge have the same type, so swapping them compiles and shows only as a refused password.
  const std::string secret = base64_sha256(std::string(password) + std::string(salt));
  return base64_sha256(secret + std::string(challenge));
}

ObsResult<json> obs_recv(ObsClient& client) {
  ObsClient::Socket& s = *client.socket;
  for (;;) {
    // async_read appends to the buffer; without the clear, the next message would be parsed
    // together with the one before it.
    s.buffer.clear();
    const beast::error_code ec = s.run(
        s.timeouts.read, [&](auto handler) { s.ws.async_read(s.buffer, std::move(handler)); });
    // Looked at first because only a proper WebSocket close carries a reason code, and that code
    // alone tells a wrong password from OBS shutting down.
    if (ec == websocket::error::closed)
      return s.ws.reason().code == kAuthFailedCloseCode ? obs_bad_password() : obs_closed();
    if (ended_connection(ec)) return obs_closed();
    if (ec) return from_io(ec);
    if (!s.ws.got_text()) continue;
    return parse_obs_message(beast::buffers_to_string(s.buffer.data()));
  }
}

ObsResult<Nothing> obs_send(ObsClient& client, const json& message) {
  ObsClient::Socket& s = *client.socket;
  // Text that is not valid UTF-8 gets replacement characters; by default dump would throw on it.
  const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  s.ws.text(true);
  const beast::error_code ec = s.run(s.timeouts.write, [&](auto handler) {
    // The buffer only points at text, which is enough because run returns after the write has
    // ended.
    s.ws.async_write(net::buffer(text), std::move(handler));
  });
  if (ec) return from_io(ec);
  return Nothing{};
}

ObsResult<json> obs_request(ObsClient& client, std::string_view request_type,
                            const json& request_data) {
  // Counts up even if the request fails, so a late reply to an earlier request cannot match a
  // newer one.
  const std::string id = std::to_string(client.next_id++);
  const json message = {
      {"op", 6},
      {"d", {{"requestType", request_type}, {"requestId", id}, {"requestData", request_data}}}};
  if (auto sent = obs_send(client, message); !sent) return sent.error();
  for (;;) {
    // Each read gets the full read time-out again, so the limit is on silence between messages,
    // not on the whole wait for the reply.
    auto reply = obs_recv(client);
    if (!reply) return reply.error();
    if (is_reply_to(*reply, id)) return reply_result(std::move(*reply));
  }
}

ObsResult<ObsClient> obs_connect(std::uint16_t port, const std::string& password,
                                 const ObsTimeouts& timeouts) {
  // On the heap, so s stays valid when the pointer moves into the client below.
  auto socket = std::make_unique<ObsClient::Socket>(timeouts);
  ObsClient::Socket& s = *socket;
  const net::ip::tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  beast::error_code ec = s.run(timeouts.connect, [&](auto handler) {
    beast::get_lowest_layer(s.ws).async_connect(endpoint, std::move(handler));
  });
  // Nobody listening, or no answer in time, both count as OBS not being open.
  if (ec == net::error::connection_refused || ec == beast::error::timeout) return obs_closed();
  if (ec) return from_io(ec);

  // The handshake carries only what RFC 6455 asks for.
  s.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ec = s.run(timeouts.read,
             [&](auto handler) { s.ws.async_handshake(host, "/", std::move(handler)); });
  if (ec) return from_io(ec);

  ObsClient client(std::move(socket));
  auto hello = obs_recv(client);
  if (!hello) return hello.error();
  if (!is_op(*hello, 0)) return obs_error_text("OBS did not say hello");
  client.version = hello_version(*hello);

  if (auto sent = obs_send(client, {{"op", 1}, {"d", identify_data(*hello, password)}}); !sent)
    return sent.error();
  // A wrong password shows up here: OBS closes the connection instead of answering, and obs_recv
  // turns the close code into BadPassword.
  auto identified = obs_recv(client);
  if (!identified) return identified.error();
  if (!is_op(*identified, 2)) return obs_error_text("OBS did not accept the connection");

  // Only for a better version text; OBS may refuse it or go away right after.
  if (auto version = obs_request(client, "GetVersion", json::object())) {
    // If this yields nothing, the version taken from the hello remains.
    if (const json* v = text_member(*version, "obsVersion")) client.version = v->get<std::string>();
  }
  return client;
}

}  // namespace quenlix::obs
