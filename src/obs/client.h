#pragma once
// The obs-websocket 5 client: connects on loopback, identifies (with the challenge-and-salt
// authentication when OBS asks for it), sends requests and matches their replies. One thread
// owns a client; dropping it closes the connection. Every wait is bounded by a time-out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace quenlix::obs {

struct ObsError {
  struct Closed {};       // not reachable, or the connection ended
  struct BadPassword {};  // closed with 4009: authentication failed
  struct Refused {
    std::int64_t code = 0;
    std::string comment;
  };
  struct Other {
    std::string text;
  };
  std::variant<Closed, BadPassword, Refused, Other> kind;

  bool is_closed() const { return std::holds_alternative<Closed>(kind); }
  bool is_bad_password() const { return std::holds_alternative<BadPassword>(kind); }
  const Refused* refused() const { return std::get_if<Refused>(&kind); }
  const Other* other() const { return std::get_if<Other>(&kind); }
};

ObsError obs_closed();
ObsError obs_bad_password();
ObsError obs_refused(std::int64_t code, std::string comment);
ObsError obs_error_text(std::string text);
// "OBS is not open", "OBS refused the password", "OBS said no (code): comment", or the text.
std::string obs_error_display(const ObsError& error);

// A value or an ObsError.
template <typename T>
class [[nodiscard]] ObsResult {
 public:
  ObsResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ObsResult(ObsError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }
  const ObsError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ObsError> v_;
};

struct Nothing {};

struct ObsTimeouts {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds read{5000};
  std::chrono::milliseconds write{5000};
};

class ObsClient {
 public:
  struct Socket;  // the WebSocket over TCP with its private I/O context
  explicit ObsClient(std::unique_ptr<Socket> socket);
  ObsClient(ObsClient&&) noexcept;
  ObsClient& operator=(ObsClient&&) noexcept;
  ~ObsClient();

  std::unique_ptr<Socket> socket;
  std::string version;
  std::uint64_t next_id = 1;
};

// Connects to ws://127.0.0.1:{port}, Hello, Identify, Identified, then "GetVersion" (whose
// failure does not matter). Pass the empty password when OBS asks for none.
ObsResult<ObsClient> obs_connect(std::uint16_t port, const std::string& password,
                                 const ObsTimeouts& timeouts = {});

// One request; its reply's "responseData" (null when absent). Other messages are skipped.
ObsResult<nlohmann::json> obs_request(ObsClient& client, std::string_view request_type,
                                      const nlohmann::json& request_data);

// The next text message parsed; binary frames, pings and pongs are skipped.
ObsResult<nlohmann::json> obs_recv(ObsClient& client);

// One compact text frame, keys sorted.
ObsResult<Nothing> obs_send(ObsClient& client, const nlohmann::json& message);

// obs-websocket 5: base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string obs_auth(std::string_view password, std::string_view salt, std::string_view challenge);

// A text frame's JSON; Other with the reader's text when it is not JSON, or with
// kTooDeepText when it nests deeper than any message of OBS's.
inline constexpr const char* kTooDeepText = "OBS sent a message nested too deeply";
ObsResult<nlohmann::json> parse_obs_message(std::string_view text);

// The decision rules over a parsed message, apart from the socket (fuzzed).
bool is_op(const nlohmann::json& message, std::int64_t op);
std::string hello_version(const nlohmann::json& hello);
// Identify's data for a Hello and a password.
nlohmann::json identify_data(const nlohmann::json& hello, std::string_view password);
// Whether the message is the reply to id.
bool is_reply_to(const nlohmann::json& message, std::string_view id);
// The reply's data (moved out of it), or Refused with its code and comment.
ObsResult<nlohmann::json> reply_result(nlohmann::json&& reply);

}  // namespace quenlix::obs
