#pragma once
// OBS's own settings: where they live, the WebSocket server's port and password in them, and
// switching that server on by rewriting the file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quenlix::log {
class Logger;
}

namespace quenlix::obs {

struct WsConfig {
  std::string server_password;
  std::uint16_t server_port = 4455;
  bool server_enabled = false;
  bool auth_required = true;

  bool operator==(const WsConfig&) const = default;
};

inline constexpr std::uint16_t kDefaultWsPort = 4455;
inline constexpr const char* kWsConfigPath = "plugin_config/obs-websocket/config.json";

// Where OBS keeps its settings on this system, most likely first: on Windows roaming
// application data + "obs-studio"; on Linux $XDG_CONFIG_HOME/obs-studio for OBS installed
// natively, then the folder of OBS's Flatpak, whose sandbox has a config folder of its own.
std::vector<std::filesystem::path> obs_config_candidates();
// The first candidate whose config.json exists, else the first; that one when it is an
// existing folder.
std::optional<std::filesystem::path> choose_obs_config_dir(
    const std::vector<std::filesystem::path>& candidates);
// choose_obs_config_dir over this system's candidates.
std::optional<std::filesystem::path> obs_config_dir();

// The WebSocket settings in the folder's config.json; none when the file cannot be read, is
// not UTF-8 or is not JSON. JSON that is not an object gives every default.
std::optional<WsConfig> read_ws_config(const std::filesystem::path& obs_dir);
// The same rules over the file's bytes.
std::optional<WsConfig> parse_ws_config(std::string_view bytes);

// Switches the server on in config.json: the port added when absent, a password generated
// when there is no non-empty one. The file is replaced whole or left as it was.
Status enable_ws_server(const std::filesystem::path& obs_dir);
// The file's form: two-space indentation, keys in byte order, no final line break, no BOM.
std::string ws_config_text(const nlohmann::json& settings);

// The first n ASCII letters and digits of the text, in order.
std::string password_chars(std::string_view text, std::size_t n);
// 16 letters and digits from keyed hashes of the clock.
std::string generate_password();

// The system facts obs_turn_on depends on, replaceable in tests.
struct ObsSystem {
  std::function<bool()> running;
  std::function<std::optional<std::filesystem::path>()> config_dir;
};
ObsSystem real_obs_system();

inline constexpr const char* kObsOpenText =
    "OBS is open: in OBS, choose Tools \u203a WebSocket Server Settings and tick Enable "
    "WebSocket server.";
inline constexpr const char* kObsMissingText = "OBS is not on this computer yet.";
inline constexpr const char* kNotExpectedText = "OBS's settings file is not what we expected.";
inline constexpr const char* kSwitchedOnLine =
    "Switched on OBS's connection (WebSocket server). It works from the next time OBS opens.";

// The page command: refuses while OBS runs (it would overwrite the file on exit), then
// switches the server on and logs it.
Status obs_turn_on(log::Logger& logger, const ObsSystem& system = real_obs_system());

}  // namespace quenlix::obs
