#pragma once
// The OBS link: the "obs" thread's passes that keep OBS in step with the linked phones, the
// OBS status the window shows, and the setting that adds phones to OBS by themselves.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "linker/shared.h"
#include "obs/client.h"
#include "obs/settings.h"

namespace quenlix {

using LinkedPhones = std::vector<std::pair<std::uint8_t, std::string>>;

// What a pass asks of the system, replaceable in tests.
struct ObsLinkDeps {
  std::function<std::optional<std::filesystem::path>()> config_dir;
  std::function<std::optional<obs::WsConfig>(const std::filesystem::path&)> read_config;
  std::function<bool()> running;
  std::function<obs::ObsResult<obs::ObsClient>(std::uint16_t, const std::string&)> connect;
  std::function<void(std::chrono::milliseconds)> sleep;
};
ObsLinkDeps real_obs_link_deps();

inline constexpr std::chrono::milliseconds kObsPassPause{2000};

// Rows that are linked, carry a phone number and a URL, in row order.
LinkedPhones linked_phone_urls(const std::vector<Phone>& rows);
void prune_handled_urls(std::map<std::uint8_t, std::string>& handled_urls,
                        const LinkedPhones& linked);
void prune_phone_obs(std::map<std::uint8_t, PhoneObs>& phone_obs, const LinkedPhones& linked);

// A new state is logged once; the same state and version again only replace the message.
void set_obs_status(Shared& shared, const std::string& state, std::optional<std::string> version,
                    std::optional<std::string> message);

// The "obs" thread's own state from pass to pass.
class ObsLink {
 public:
  ObsLink(Shared& shared, ObsLinkDeps deps);
  void pass();

  bool connected() const { return client_.has_value(); }
  const std::map<std::uint8_t, std::string>& handled_urls() const { return handled_urls_; }

 private:
  void work_out_state();
  void with_client(const LinkedPhones& linked);
  void drop_client();

  Shared& shared_;
  ObsLinkDeps deps_;
  std::optional<obs::ObsClient> client_;
  // Per phone number, the URL whose last attempt ended in success or a refusal.
  std::map<std::uint8_t, std::string> handled_urls_;
};

// Passes with the pause after each; for ever when no limit is given.
void obs_link_loop(Shared& shared, ObsLinkDeps deps,
                   std::optional<std::uint64_t> passes = std::nullopt);
// The "obs" thread's body.
[[noreturn]] void obs_thread_main(Shared& shared);
[[noreturn]] inline void obs_link_main(Shared& shared) {
  obs_thread_main(shared);
}

// The command set_obs_auto: the flag, the window's copy, the settings file (a failed write is
// ignored) and a log line, every time.
void apply_obs_auto(Shared& shared, bool on);
inline void set_obs_auto(Shared& shared, bool on) {
  apply_obs_auto(shared, on);
}

// The command obs_turn_on: switches OBS's WebSocket server on in OBS's settings file.
Status obs_turn_on(Shared& shared, const obs::ObsSystem& system = obs::real_obs_system());

}  // namespace quenlix
