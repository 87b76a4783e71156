#include "obs/settings.h"

#include <chrono>
#include <system_error>

#include "base/digest.h"
#include "base/text.h"
#include "log/logger.h"
#include "obs/bounded_json.h"
#include "obs/running.h"
#include "obs/siphash.h"
#include "platform/files.h"

namespace quenlix::obs {
namespace {

using nlohmann::json;

// The file's JSON value; none when it cannot be read or parsed, or nests too deeply to be
// written back.
std::optional<json> parse_settings(std::string_view bytes) {
  if (!is_utf8(bytes)) return std::nullopt;
  json doc;
  if (parse_bounded_json(skip_boms(bytes), doc) != JsonRead::Ok) return std::nullopt;
  return doc;
}

std::optional<json> read_settings(const std::filesystem::path& file) {
  const auto bytes = platform::read_file(file);
  if (!bytes) return std::nullopt;
  return parse_settings(*bytes);
}

// Falls back rather than failing: 4460 stays 4460, while 70000, -1, the string "4460" and the
// float 4460.0 all become 4455.
std::uint16_t port_or_default(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= 65535) return static_cast<std::uint16_t>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
  }
  return kDefaultWsPort;
}

// Nanoseconds since 1970 (0 before it); a signed 64-bit count holds them until 2262, so the
// high half of the 128-bit number fed to the hash is 0.
std::uint64_t wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Plain ranges keep the locale out of it, and bytes above 127 are simply false.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::filesystem::path> choose_obs_config_dir(
    const std::vector<std::filesystem::path>& candidates) {
  if (candidates.empty()) return std::nullopt;
  std::error_code ec;
  auto chosen = candidates.front();
  for (const auto& dir : candidates) {
    if (std::filesystem::exists(dir / kWsConfigPath, ec)) {
      chosen = dir;
      break;
    }
  }
  if (!std::filesystem::is_directory(chosen, ec)) return std::nullopt;
  return chosen;
}

std::optional<std::filesystem::path> obs_config_dir() {
  return choose_obs_config_dir(obs_config_candidates());
}

// Each key is judged alone, and one of the wrong type keeps its default: {"server_port": 4460,
// "server_enabled": "yes"} gives port 4460 with the server off and authentication required.
std::optional<WsConfig> parse_ws_config(std::string_view bytes) {
  const auto doc = parse_settings(bytes);
  if (!doc) return std::nullopt;
  WsConfig config;
  if (!doc->is_object()) return config;
  if (auto it = doc->find("server_password"); it != doc->end() && it->is_string())
    config.server_password = it->get<std::string>();
  if (auto it = doc->find("server_port"); it != doc->end())
    config.server_port = port_or_default(*it);
  if (auto it = doc->find("server_enabled"); it != doc->end() && it->is_boolean())
    config.server_enabled = it->get<bool>();
  if (auto it = doc->find("auth_required"); it != doc->end() && it->is_boolean())
    config.auth_required = it->get<bool>();
  return config;
}

std::optional<WsConfig> read_ws_config(const std::filesystem::path& obs_dir) {
  const auto bytes = platform::read_file(obs_dir / kWsConfigPath);
  if (!bytes) return std::nullopt;
  return parse_ws_config(*bytes);
}

std::string ws_config_text(const json& settings) {
  return settings.dump(2, ' ', /*ensure_ascii=*/false);
}

Status enable_ws_server(const std::filesystem::path& obs_dir) {
  const auto file = obs_dir / kWsConfigPath;
  json settings = read_settings(file).value_or(json::object());
  // Valid JSON of another kind, such as an array, is refused before anything is written, although
  // parse_ws_config reads it as defaults.
  if (!settings.is_object()) return fail(kNotExpectedText);

  settings["server_enabled"] = true;
  if (!settings.contains("server_port")) settings["server_port"] = kDefaultWsPort;
  const auto password = settings.find("server_password");
  // The type test must come before get_ref, which throws on a value that is not a string. When a
  // password is kept, auth_required is left as it was too.
  const bool has_password = password != settings.end() && password->is_string() &&
                            !password->get_ref<const std::string&>().empty();
  if (!has_password) {
    settings["server_password"] = generate_password();
    settings["auth_required"] = true;
  }

  std::error_code ec;
  // An existing folder is no error here, so only ec tells whether the step failed.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  // Replaced whole: a crash or a full disk half way must not cost OBS its settings.
  return platform::replace_file(file, ws_config_text(settings));
}

// Gives fewer than n characters when the text runs out: "a+B/9=" with n = 3 gives "aB9", and with
// n = 8 the same.
std::string password_chars(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() == n) break;
    if (is_ascii_alnum(c)) out.push_back(c);
  }
  return out;
}

// Four 8-byte hashes make 32 bytes, SHA-256 turns them into 32 more, and base64 into 44
// characters, from which the first 16 letters and digits are taken. The counter and the new key of
// each hasher keep the four inputs apart even when the clock has not moved between rounds.
std::string generate_password() {
  std::string buffer;
  for (std::uint64_t i = 0; i < 4; ++i) {
    SipHasher hasher = new_random_siphash13();
    hasher.write_u64_le(i);
    hasher.write_u128_le(wall_clock_nanos(), 0);
    const std::uint64_t h = hasher.finish();
    for (int b = 0; b < 8; ++b) buffer.push_back(static_cast<char>(h >> (8 * b)));
  }
  const auto digest = sha256(buffer);
  const std::string encoded =
      base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return password_chars(encoded, 16);
}

ObsSystem real_obs_system() {
  return ObsSystem{obs_running, obs_config_dir};
}

Status obs_turn_on(log::Logger& logger, const ObsSystem& system) {
  if (system.running()) return fail(kObsOpenText);
  const auto dir = system.config_dir();
  if (!dir) return fail(kObsMissingText);
  if (Status done = enable_ws_server(*dir); !done) return done;
  logger.log(kSwitchedOnLine);
  return success();
}

}  // namespace quenlix::obs
